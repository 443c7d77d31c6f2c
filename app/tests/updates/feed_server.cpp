/*
 * A loopback HTTP/1.1 server for tests, optionally over TLS, answers one connection at a time on
 * its own thread. Tests register canned Replies per path with serve or redirect. Each request is
 * parsed, recorded and matched under the mutex; a path without a reply gets 404, and an optional
 * hook runs before the answer goes out. The destructor writes a byte to a wake pipe, which ends
 * the poll loop so the thread can be joined. ClosedPort and SilentPort give addresses where
 * nothing answers: one is bound but not listening, the other's listen queue is already full.
 */
#include "updates/feed_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace qk::app::testing {
namespace {

std::uint16_t bind_loopback(int fd) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("bind on loopback failed");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;

// One accepted client, spoken to in the clear or through TLS.
struct Connection {
    int fd;
    SSL* ssl = nullptr;

    // A failed or closed TLS read comes back as -1, so callers only need to test n <= 0.
    ssize_t receive(char* buffer, std::size_t size) const {
        if (!ssl) return ::recv(fd, buffer, size, 0);
        const int n = SSL_read(ssl, buffer, static_cast<int>(size));
        return n > 0 ? n : -1;
    }
    // False once the client is gone.
    bool send_all(const char* data, std::size_t size) const {
        while (size > 0) {
            // MSG_NOSIGNAL keeps a plain send from raising SIGPIPE, while TLS writes rely on the
            // signal mask set in run. A partial write moves the pointer on and loops.
            const ssize_t n = ssl ? SSL_write(ssl, data, static_cast<int>(size)) : ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
};

// Reason phrases for the statuses the tests use; any other code goes out with the word "Status".
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

}  // namespace

// Its presence switches url to https and makes answer run a TLS handshake first.
struct FeedServer::TlsContext {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context{SSL_CTX_new(TLS_server_method()), &SSL_CTX_free};
};

// The certificate and key are loaded before any socket exists, so a bad pair throws before the
// thread starts.
FeedServer::FeedServer(std::optional<Tls> tls) {
    if (tls) {
        tls_ = std::make_unique<TlsContext>();
        SSL_CTX* context = tls_->context.get();
        if (!context || SSL_CTX_use_certificate_chain_file(context, tls->certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, tls->key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("the feed server's certificate or key could not be loaded");
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("no socket for the feed server");
    port_ = bind_loopback(listener_);
    // A backlog of 16 lets clients queue while one connection is being answered.
    if (::listen(listener_, 16) != 0) throw std::runtime_error("listen failed");
    // The thread starts last, once listener_ and wake_ are ready, because run reads both.
    thread_ = std::thread([this] { run(); });
}

FeedServer::~FeedServer() {
    const char stop = 1;
    // A full pipe already wakes the server, so a failed write changes nothing.
    (void)!::write(wake_[1], &stop, 1);
    // join returns once run sees the pipe readable and leaves its loop.
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string FeedServer::url(const std::string& path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

void FeedServer::redirect(const std::string& path, const std::string& location) {
    Reply reply{302, "moved"};
    reply.headers = {{"Location", location}};
    serve(path, std::move(reply));
}

// Sleeps up to `length` and returns false as soon as the destructor's wake byte arrives, so a
// dripping reply stops at shutdown.
bool FeedServer::pause(std::chrono::milliseconds length) const {
    pollfd wake{wake_[0], POLLIN, 0};
    return ::poll(&wake, 1, static_cast<int>(length.count())) == 0;
}

void FeedServer::serve(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    // A later serve for the same path replaces the earlier reply, as tests do between checks.
    replies_[path] = std::move(reply);
}

std::vector<FeedServer::Request> FeedServer::requests() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can read it while the server thread goes on appending.
    return requests_;
}

std::vector<std::string> FeedServer::paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.path);
    return out;
}

void FeedServer::forget_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void FeedServer::on_request(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void FeedServer::run() {
    // Writing to a client that has gone must fail, not end the test program: TLS writes
    // cannot ask for that per call.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // An interrupted poll is simply retried.
        if (::poll(fds, 2, -1) < 0) continue;
        // The wake pipe is checked before the listener, so a waiting client cannot hold up
        // shutdown.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Clients are answered one after another on this thread, so a slow reply holds up the next
        // accept.
        answer(client);
        ::close(client);
    }
}

void FeedServer::answer(int client) {
    Connection connection{client};
    Ssl ssl(nullptr, &SSL_free);
    if (tls_) {
        ssl.reset(SSL_new(tls_->context.get()));
        // If setup fails the connection is just dropped, and the client sees it closed.
        if (!ssl || SSL_set_fd(ssl.get(), client) != 1) return;
        // A client that refuses the certificate ends the handshake here.
        if (SSL_accept(ssl.get()) != 1) {
            // Clears this thread's OpenSSL error queue so the failure does not surface in later
            // calls.
            ERR_clear_error();
            return;
        }
        connection.ssl = ssl.get();
    }
    std::string head;
    char buffer[4096];
    // Reads until the blank line that ends the head, or until 64 KiB; any body the client sends is
    // not read.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = connection.receive(buffer, sizeof buffer);
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    Request request;
    const auto line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    // For "GET /path HTTP/1.1", the method runs up to the first space and the path lies between
    // the first and last spaces.
    const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    request.method = first.substr(0, sp1);
    request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // Reads header lines up to the empty line: names are lowercased and leading spaces dropped
    // from values; a repeated name keeps its last value.
    for (std::size_t at = line_end + 2; at < head.size();) {
        const auto end = head.find("\r\n", at);
        if (end == std::string::npos || end == at) break;
        const std::string line = head.substr(at, end - at);
        if (auto colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers[name] = value;
        }
        at = end + 2;
    }

    // A path with no registered reply gets 404 with an empty body.
    Reply reply{404, "", {}};
    // The hook is copied under the lock and called outside it, so a hook that calls serve or
    // requests does not wait on the mutex.
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (auto it = replies_.find(request.path); it != replies_.end()) reply = it->second;
        hook = hook_;
    }
    // Runs after the request is recorded and before anything is sent, so the client waits for it;
    // the loop test moves the virtual clock here.
    if (hook) hook();
    std::string head_out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    // A 204, or a reply with announce_length off, gets no Content-Length, so the client reads
    // until the connection closes.
    if (reply.status != 204 && reply.announce_length)
        head_out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    for (const auto& [name, value] : reply.headers) head_out += name + ": " + value + "\r\n";
    head_out += "Connection: close\r\n\r\n";
    // break_off_after sends fewer bytes than the Content-Length promised: a 500-byte body with 20
    // sends 20 while announcing 500.
    std::size_t body_bytes = reply.status == 204 ? 0 : reply.body.size();
    if (reply.break_off_after) body_bytes = std::min(body_bytes, *reply.break_off_after);
    if (!connection.send_all(head_out.data(), head_out.size())) return;
    // Without byte_every the body goes out at once; with it each byte waits one pause, and
    // shutdown or a departed client stops the drip.
    if (!reply.byte_every) {
        connection.send_all(reply.body.data(), body_bytes);
    } else {
        for (std::size_t i = 0; i < body_bytes; ++i) {
            if (!pause(*reply.byte_every) || !connection.send_all(&reply.body[i], 1)) return;
        }
    }
    // Sends the TLS close notice before run closes the socket.
    if (connection.ssl) SSL_shutdown(connection.ssl);
}

// Bound but never listening, so connections to the port are refused while the object lives and no
// other socket can take the port.
ClosedPort::ClosedPort() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) throw std::runtime_error("no socket");
    port_ = bind_loopback(socket_);
}

ClosedPort::~ClosedPort() { ::close(socket_); }

std::string ClosedPort::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

SilentPort::SilentPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || filler_ < 0) throw std::runtime_error("no socket");
    port_ = bind_loopback(listener_);
    // A queue of one: the filler's connection takes it, and it is never accepted.
    if (::listen(listener_, 0) != 0) throw std::runtime_error("listen failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    // connect returns once the connection sits in the queue, even though it is never accepted.
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("the filler could not connect");
}

SilentPort::~SilentPort() {
    ::close(filler_);
    ::close(listener_);
}

std::string SilentPort::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace qk::app::testing
