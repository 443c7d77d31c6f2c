/*
 * Runs posted tasks on a fixed set of worker threads that share one FIFO queue guarded by m_. Each
 * worker holds a shared_ptr to the pool, so the object lives until every worker has left run().
 * request_stop drops the queued tasks and wakes every waiter. stop_and_join then joins the
 * workers, and detaches the calling thread if it is one of them.
 */
#include "runtime/task_threads.hpp"

#include "base/thread.hpp"

namespace qk::runtime {
namespace {
thread_local const TaskThreads* tl_owner = nullptr;
}

std::shared_ptr<TaskThreads> TaskThreads::start(std::size_t threads, const std::string& name) {
    std::shared_ptr<TaskThreads> t(new TaskThreads());
    std::lock_guard join_lock(t->join_m_);
    // A count of zero still starts one thread.
    for (std::size_t i = 0; i < (threads ? threads : 1); ++i)
        t->threads_.push_back(base::start_thread(name, [self = t] { self->run(); }));
    return t;
}

TaskThreads::~TaskThreads() {
    // Reached only when no thread holds the object any more: they have all left run().
    for (auto& th : threads_)
        if (th.joinable()) th.detach();
}

bool TaskThreads::post(std::function<void()> task) {
    {
        std::lock_guard lock(m_);
        if (stopping_) return false;
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    queued_cv_.notify_all();
    return true;
}

bool TaskThreads::on_own_thread() const { return tl_owner == this; }

void TaskThreads::request_stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    cv_.notify_all();
    idle_cv_.notify_all();
    queued_cv_.notify_all();
    // Destroyed outside the lock: a dropped task may release the last handle of the
    // runtime, whose destructor comes back here.
    dropped.clear();
}

void TaskThreads::stop_and_join() {
    request_stop();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(join_m_);
        threads.swap(threads_);
    }
    for (auto& th : threads) {
        if (th.get_id() == std::this_thread::get_id()) th.detach();
        else if (th.joinable()) th.join();
    }
}

void TaskThreads::wait_idle() {
    // A worker that waited here would count its own running task in busy_ and never wake, so it
    // returns at once.
    if (on_own_thread()) return;
    std::unique_lock lock(m_);
    idle_cv_.wait(lock, [&] { return stopping_ || (queue_.empty() && busy_ == 0); });
}

bool TaskThreads::wait_for_queued(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    // True only when at least count tasks are queued and the pool is not stopping. A timeout or a
    // stop gives false.
    return queued_cv_.wait_for(lock, limit, [&] { return stopping_ || queue_.size() >= count; }) && !stopping_;
}

void TaskThreads::run() {
    tl_owner = this;
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_);
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Leaves without running anything more; request_stop has already emptied the queue.
            if (stopping_) break;
            task = std::move(queue_.front());
            queue_.pop_front();
            // busy_ lets wait_idle see a task still running after the queue has become empty.
            ++busy_;
        }
        task();
        task = nullptr;  // release what it holds before reporting idle
        {
            std::lock_guard lock(m_);
            --busy_;
        }
        idle_cv_.notify_all();
    }
    tl_owner = nullptr;
}

}  // namespace qk::runtime
