#include "loop_queue.hpp"

#include "guard.hpp"

namespace qk::runtime::gtk {

LoopQueue::~LoopQueue() { close(); }

bool LoopQueue::post(std::function<void()> task) {
    std::lock_guard lock(m_);
    if (closed_) return false;  // the caller's task is destroyed on its own thread
    tasks_.push_back(std::move(task));
    if (source_ == 0) {
        // Default priority: ahead of redrawing and relayout, so a forwarded call does not
        // wait behind a frame.
        source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &LoopQueue::drain, this, nullptr);
    }
    return true;
}

gboolean LoopQueue::drain(gpointer self) {
    auto* q = static_cast<LoopQueue*>(self);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(q->m_);
        batch.swap(q->tasks_);
        q->source_ = 0;
    }
    for (auto& task : batch) {
        guarded("a task on the event loop", [&] { task(); });
        task = nullptr;  // release what it holds now, on this thread
    }
    return G_SOURCE_REMOVE;
}

void LoopQueue::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_);
        closed_ = true;
        dropped.swap(tasks_);
        if (source_ != 0) {
            g_source_remove(source_);
            source_ = 0;
        }
    }
    // Outside the lock: a dropped task may answer a request, which posts again (and is
    // refused).
    dropped.clear();
}

}  // namespace qk::runtime::gtk
