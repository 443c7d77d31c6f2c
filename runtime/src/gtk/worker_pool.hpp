#pragma once
// The fixed pool of worker threads that runs the asynchronous commands.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qk::runtime::gtk {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False, with the task dropped, once stopped.
    bool post(std::function<void()> task);
    bool on_worker() const;
    // Takes no more tasks and drops the queued ones; running tasks finish on their own
    // (the threads are not joined: a task may be waiting for the event loop).
    void stop();

private:
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::function<void()>> tasks;
        bool stopped = false;
    };
    static void serve(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
};

}  // namespace qk::runtime::gtk
