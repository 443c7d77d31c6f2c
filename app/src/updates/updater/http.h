#pragma once
// The updater's HTTP client: one GET, with TLS peer and host checked against the system's
// CA store, the system's proxy variables, and only http and https spoken. Redirects are
// followed up to 10 hops, only to http or https addresses, and from https only to https.

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/result.hpp"

namespace qk::updater {

// How much and how long one request may take before it is given up. A feed that sends
// without end, or too slowly to be of use, must not hold a check or an install for ever.
struct RequestLimits {
    std::size_t max_body = 0;                        // bytes kept of an answer at most
    std::chrono::milliseconds connect{0};            // to connect, TLS handshake included
    std::optional<std::chrono::milliseconds> total;  // the whole request, redirects included
    long low_speed_bytes = 0;                        // an answer slower than this many bytes a second
    std::chrono::seconds low_speed_time{0};          // for this long is given up
};

// The bytes of an answer, kept up to a fixed limit. Its room grows by doubling, as an
// answer of unannounced length needs, but never past the limit: an answer near the limit
// (an installer may be 200 MiB) costs no more memory than the limit itself.
class AnswerBody {
public:
    explicit AnswerBody(std::size_t limit = 0) : limit_(limit) {}
    AnswerBody(AnswerBody&& other) noexcept
        : bytes_(std::move(other.bytes_)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)),
          limit_(other.limit_) {}
    AnswerBody& operator=(AnswerBody&& other) noexcept {
        bytes_ = std::move(other.bytes_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        limit_ = other.limit_;
        return *this;
    }

    // Keeps `bytes` after those kept so far; false, keeping none of them, when they would
    // pass the limit. Throws std::bad_alloc when there is no memory for them.
    bool append(std::string_view bytes);
    // Lets the bytes and their memory go.
    void clear() noexcept;

    std::string_view view() const noexcept { return {bytes_.get(), size_}; }
    const char* data() const noexcept { return bytes_.get(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // The bytes the body has room for now.
    std::size_t capacity() const noexcept { return capacity_; }

private:
    struct Free {
        void operator()(char* bytes) const noexcept { std::free(bytes); }
    };
    std::unique_ptr<char, Free> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t limit_ = 0;
};

struct HttpAnswer {
    long status = 0;
    AnswerBody body;
    // Set when the server answered but its body broke off, came too slowly or was too
    // large to keep; the body is then empty.
    std::optional<std::string> body_error;
};

// Fails when no final answer came (connection, TLS, time-out, a redirect refused or one
// too many), with a text naming `url`. `trusted_certificates` replaces the system's CA
// store when given (a test's own certificate authority).
runtime::Result<HttpAnswer> http_get(const std::string& url, const std::string& accept, const std::string& user_agent,
                                     const RequestLimits& limits,
                                     const std::optional<std::filesystem::path>& trusted_certificates = std::nullopt);

// "1 MiB", "64 KiB", "100 bytes": a size limit as the failure texts name it.
std::string size_text(std::size_t bytes);

}  // namespace qk::updater
