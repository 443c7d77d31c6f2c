/*
 * Runs posted tasks on detached threads that share one queue, mutex and condition variable through
 * a shared pointer, so that state outlives the pool object. post appends a task and wakes one
 * worker, and stop marks the pool stopped, empties the queue and wakes every worker, which then
 * returns.
 */
#include "worker_pool.hpp"

#include "guard.hpp"

namespace qk::runtime::gtk {
namespace {
thread_local const void* tl_pool = nullptr;
}

WorkerPool::WorkerPool(std::size_t threads) : shared_(std::make_shared<Shared>()) {
    // Zero threads still gives one worker.
    for (std::size_t i = 0; i < (threads ? threads : 1); ++i) {
        // Each thread holds its own reference to the shared state.
        std::thread([s = shared_] {
            tl_pool = s.get();
            serve(s);
        }).detach();
    }
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(shared_->m);
        if (shared_->stopped) return false;
        shared_->tasks.push_back(std::move(task));
    }
    shared_->cv.notify_one();
    return true;
}

bool WorkerPool::on_worker() const { return tl_pool == shared_.get(); }

void WorkerPool::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(shared_->m);
        shared_->stopped = true;
        dropped.swap(shared_->tasks);
    }
    shared_->cv.notify_all();
    // Dropped tasks are destroyed only after the lock is released.
    dropped.clear();
}

void WorkerPool::serve(std::shared_ptr<Shared> s) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(s->m);
            s->cv.wait(lock, [&] { return s->stopped || !s->tasks.empty(); });
            // Once stopped, a worker returns even if tasks remain queued.
            if (s->stopped) return;
            task = std::move(s->tasks.front());
            s->tasks.pop_front();
        }
        // A worker thread that meets a broken invariant stops the program as the loop
        // thread does: nothing else could report it.
        guarded("a worker task", [&] { task(); });
    }
}

}  // namespace qk::runtime::gtk
