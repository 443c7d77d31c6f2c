#pragma once
// A small HTTP server on loopback that a test starts: it answers each path with the
// status and body the test chose (404 for any other path), notes every request with its
// headers, and can break a body off after a given number of bytes.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qk::app::testing {

class FeedServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        // Announce the whole body but close the connection after this many bytes.
        std::optional<std::size_t> break_off_after;
    };
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;  // names in lower case
    };

    FeedServer();
    ~FeedServer();
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    std::string url(const std::string& path) const;
    void serve(const std::string& path, Reply reply);
    void serve(const std::string& path, int status, std::string body = {}) { serve(path, Reply{status, std::move(body), {}}); }
    std::vector<Request> requests() const;
    std::vector<std::string> paths() const;
    void forget_requests();
    // Runs on the server's thread for every request, before it is answered.
    void on_request(std::function<void()> hook);

private:
    void run();
    void answer(int client);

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

}  // namespace qk::app::testing
