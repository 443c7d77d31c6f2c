/*
 * Makes a self-signed EC certificate and key for each subject-alt-name by running the openssl
 * tool. Each pair is cached under the mutex, so repeated calls for one name return the same files,
 * which sit in one process-wide temporary folder.
 */
#include "updates/certificate.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "updates/signing.h"

namespace qk::app::testing {

const FeedServer::Tls& self_signed_certificate(const std::string& subject_alt_name) {
    static TempDir folder;
    static std::mutex mutex;
    static std::map<std::string, FeedServer::Tls> made;
    std::lock_guard lock(mutex);
    if (auto it = made.find(subject_alt_name); it != made.end()) return it->second;
    // Numbered by the cache size, so each new name gets its own pair of files.
    const std::string name = "certificate-" + std::to_string(made.size());
    FeedServer::Tls tls{folder / (name + ".pem"), folder / (name + ".key")};
    if (run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-days", "2", "-subj", "/CN=Quellkey test feed", "-addext", "subjectAltName=" + subject_alt_name,
                     "-keyout", tls.key.string(), "-out", tls.certificate.string()}) != 0)
        throw std::runtime_error("openssl req failed (is openssl installed?)");
    return made.emplace(subject_alt_name, std::move(tls)).first->second;
}

}  // namespace qk::app::testing
