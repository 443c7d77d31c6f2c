#pragma once
// The updater's HTTP client: one GET, with TLS checked against the system's CA store,
// the system's proxy variables, redirects followed, and only http and https spoken.

#include <optional>
#include <string>

#include "runtime/result.hpp"

namespace qk::updater {

struct HttpAnswer {
    long status = 0;
    std::string body;
    // Set when the server answered but its body broke off or could not be kept.
    std::optional<std::string> body_error;
};

// Fails only when no answer came (connection, TLS, time-out), with a text naming `url`.
runtime::Result<HttpAnswer> http_get(const std::string& url, const std::string& accept, const std::string& user_agent);

}  // namespace qk::updater
