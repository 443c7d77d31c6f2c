#pragma once
// A small HTTP (or HTTPS) server on loopback that a test starts: it answers each path
// with the status, headers and body the test chose (404 for any other path), notes every
// request with its headers, and can play a hostile feed: break a body off, leave its
// length unannounced, or drip it a byte at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qk::app::testing {

class FeedServer {
public:
    struct Reply {
        Reply(int status = 200, std::string body = {}, std::optional<std::size_t> break_off_after = std::nullopt)
            : status(status), body(std::move(body)), break_off_after(break_off_after) {}

        int status = 200;
        std::string body;
        // Announce the whole body but close the connection after this many bytes.
        std::optional<std::size_t> break_off_after;
        // Extra header lines, such as {"Location", "/elsewhere"}.
        std::vector<std::pair<std::string, std::string>> headers;
        // Without a Content-Length: the body ends when the connection closes.
        bool announce_length = true;
        // Send the body one byte at a time, this long apart.
        std::optional<std::chrono::milliseconds> byte_every;
    };
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;  // names in lower case
    };
    // Serve HTTPS with this certificate and key (PEM files).
    struct Tls {
        std::filesystem::path certificate;
        std::filesystem::path key;
    };

    explicit FeedServer(std::optional<Tls> tls = std::nullopt);
    ~FeedServer();
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    std::string url(const std::string& path) const;
    void serve(const std::string& path, Reply reply);
    void serve(const std::string& path, int status, std::string body = {}) { serve(path, Reply{status, std::move(body)}); }
    // Answers `path` with status 302 and this Location.
    void redirect(const std::string& path, const std::string& location);
    std::vector<Request> requests() const;
    std::vector<std::string> paths() const;
    void forget_requests();
    // Runs on the server's thread for every request, before it is answered.
    void on_request(std::function<void()> hook);

private:
    struct TlsContext;
    void run();
    void answer(int client);
    // Sleeps `length` unless the server is being stopped; false when it is.
    bool pause(std::chrono::milliseconds length) const;

    std::unique_ptr<TlsContext> tls_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::vector<Request> requests_;
    std::function<void()> hook_;
    std::thread thread_;
};

// A loopback address nothing answers on: the port is held by a socket that never
// listens, so a connection is refused at once.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::string url(const std::string& path) const;

private:
    int socket_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback address whose connections are never made: its listener never accepts and
// its queue is already full, so the system drops every new attempt and a client waits
// until its own time-out.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    std::string url(const std::string& path) const;

private:
    int listener_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace qk::app::testing
