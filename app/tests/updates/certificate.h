#pragma once
// Certificates for the HTTPS feed of a test, made with the openssl tool at test time.

#include <filesystem>
#include <string>

#include "updates/feed_server.h"

namespace qk::app::testing {

// A self-signed certificate, with its key, naming `subject_alt_name` (such as
// "IP:127.0.0.1" or "DNS:feed.example"). Made once per name in a test process; the
// files live in a temporary folder of the process.
const FeedServer::Tls& self_signed_certificate(const std::string& subject_alt_name);

}  // namespace qk::app::testing
