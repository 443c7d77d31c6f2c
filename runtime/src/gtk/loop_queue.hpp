#pragma once
// Tasks handed to the GTK main loop from any thread. A task runs on the loop thread in
// the order it was posted; once the loop has ended the queue refuses new tasks and drops
// the waiting ones, so a caller that waits for one is released instead of waiting for
// ever.

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

namespace qk::runtime::gtk {

class LoopQueue {
public:
    LoopQueue() = default;
    LoopQueue(const LoopQueue&) = delete;
    LoopQueue& operator=(const LoopQueue&) = delete;
    ~LoopQueue();

    // False, with the task dropped, once closed.
    bool post(std::function<void()> task);
    // On the loop thread, after the loop has ended.
    void close();

private:
    static gboolean drain(gpointer self);

    std::mutex m_;
    std::deque<std::function<void()>> tasks_;
    guint source_ = 0;  // the idle source that drains the queue; 0 when none is pending
    bool closed_ = false;
};

}  // namespace qk::runtime::gtk
