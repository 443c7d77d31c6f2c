/*
 * Starts a program with posix_spawnp, with its standard output on a pipe, and reads that output
 * back as newline-ended lines under a deadline. A Child owns the child's pid and the read end of
 * the pipe. read_line keeps leftover bytes in buffer_ between calls, and lines_until is built on
 * read_line. The destructor kills the child with SIGKILL, reaps it and closes the pipe. run starts
 * a tool without redirecting it and waits for it to end.
 */
#pragma once
// Test programs and tools started as child processes, with their standard output read
// line by line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qk::keylock::test {

class Child {
public:
    // Starts argv[0] (looked up in PATH) with its standard output on a pipe.
    explicit Child(const std::vector<std::string>& argv) {
        int ends[2];
        // O_CLOEXEC keeps both pipe ends from passing into the child through exec; the copy that
        // dup2 puts on standard output does not carry the flag, so only standard output stays open
        // there.
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its copy of the write end so read returns 0 once the child's output
        // ends; otherwise read_line would block until its timeout.
        close(ends[1]);
        out_ = ends[0];
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        // kill and wait do nothing when wait has already reaped the child, because wait sets pid_
        // to -1.
        kill(SIGKILL);
        wait();
        if (out_ >= 0) close(out_);
    }

    // The next line, or nothing when none came in time or the output ended.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Bytes after the newline stay in buffer_ for the next call, so one read that holds
            // two lines gives them on two calls.
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{out_, POLLIN, 0};
            // A poll timeout or error goes back to the top, where the deadline check ends the
            // loop.
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[256];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            // 0 means the output ended, a negative value means an error; a last line with no
            // newline is never returned.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The lines printed before `wanted`; nothing when `wanted` did not come in time.
    std::optional<std::vector<std::string>> lines_until(const std::string& wanted,
                                                        std::chrono::milliseconds timeout) {
        std::vector<std::string> before;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!line) break;
            if (*line == wanted) return before;
            before.push_back(*line);
        }
        return std::nullopt;
    }

    void kill(int signal) {
        if (pid_ > 0) ::kill(pid_, signal);
    }
    // Returns the raw waitpid status, or -1 when there is no child to reap.
    int wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    // -1 means no child, or a child already reaped.
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// Runs a tool to its end; true when it exited with 0.
inline bool run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool that exits with 3, or one killed by a signal, gives false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qk::keylock::test
