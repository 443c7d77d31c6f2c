#pragma once
// A task queue served by a fixed set of threads: the worker pool of both runtimes, and
// the headless runtime's event loop (one thread). The threads keep the object alive, so
// it may be told to stop from one of its own tasks. Used by the runtime implementations,
// not by program code.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qk::runtime {

class TaskThreads : public std::enable_shared_from_this<TaskThreads> {
public:
    // `threads` threads (at least one), each named `name`.
    static std::shared_ptr<TaskThreads> start(std::size_t threads, const std::string& name);
    ~TaskThreads();

    // False (and the task dropped) once stopping.
    bool post(std::function<void()> task);
    bool on_own_thread() const;
    // Stops taking tasks and drops the queued ones; tasks already running finish.
    void request_stop();
    // request_stop, then waits for the threads (a thread of this set is let go instead).
    void stop_and_join();
    // Waits until the queue is empty and no task runs. Returns at once on an own thread
    // or once stopping.
    void wait_idle();
    // Waits until at least `count` tasks wait in the queue; false when `limit` passed
    // first or once stopping.
    bool wait_for_queued(std::size_t count, std::chrono::milliseconds limit);

private:
    TaskThreads() = default;
    void run();

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable idle_cv_;
    std::condition_variable queued_cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    std::mutex join_m_;
};

}  // namespace qk::runtime
