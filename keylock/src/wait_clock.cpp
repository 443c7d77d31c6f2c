#include "keylock/wait_clock.h"

#include <algorithm>
#include <utility>

namespace qk::keylock {

namespace {

class RealWaitClock final : public WaitClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                    const std::function<bool()>& ready) override {
        cv.wait_until(lock, deadline, ready);
    }
};

struct Installed {
    std::mutex mutex;
    std::shared_ptr<WaitClock> clock = std::make_shared<RealWaitClock>();
};

Installed& installed() {
    static Installed* slot = new Installed();  // never destroyed: a late hook thread may still wait at exit
    return *slot;
}

std::shared_ptr<WaitClock> swap_clock(std::shared_ptr<WaitClock> clock) {
    Installed& slot = installed();
    std::lock_guard lock(slot.mutex);
    std::swap(slot.clock, clock);
    return clock;
}

}  // namespace

std::shared_ptr<WaitClock> wait_clock() {
    Installed& slot = installed();
    std::lock_guard lock(slot.mutex);
    return slot.clock;
}

void sleep_until(WaitClock& clock, WaitClock::TimePoint deadline) {
    std::mutex mutex;
    std::condition_variable never_notified;
    std::unique_lock lock(mutex);
    clock.wait_until(lock, never_notified, deadline, [] { return false; });
}

WaitClockOverride::WaitClockOverride(std::shared_ptr<WaitClock> clock) : previous_(swap_clock(std::move(clock))) {}

WaitClockOverride::~WaitClockOverride() { swap_clock(std::move(previous_)); }

VirtualWaitClock::VirtualWaitClock(TimePoint start) : now_(start.time_since_epoch().count()) {}

VirtualWaitClock::TimePoint VirtualWaitClock::now() { return TimePoint(TimePoint::duration(now_.load())); }

void VirtualWaitClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                  TimePoint deadline, const std::function<bool()>& ready) {
    // The waiter's own lock is never held while m_ is taken here: advance takes m_ first
    // and then each waiter's lock to wake it.
    Waiter self{lock.mutex(), &cv, deadline};
    lock.unlock();
    {
        std::lock_guard guard(m_);
        waiters_.push_back(&self);
        changed_.notify_all();
    }
    lock.lock();
    // advance changes the time before it takes this lock to notify, so a new time is
    // either seen here or its notification comes once this thread waits.
    while (!ready() && now() < deadline) cv.wait(lock);
    lock.unlock();
    {
        std::lock_guard guard(m_);
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
        changed_.notify_all();
    }
    lock.lock();
}

void VirtualWaitClock::advance(std::chrono::steady_clock::duration by) {
    std::lock_guard guard(m_);
    now_ += by.count();
    for (Waiter* w : waiters_) {
        std::lock_guard waiter(*w->mutex);
        w->cv->notify_all();
    }
}

bool VirtualWaitClock::wait_for_waiters(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, limit, [&] {
        const TimePoint at = now();
        return static_cast<std::size_t>(std::count_if(waiters_.begin(), waiters_.end(),
                                                      [&](const Waiter* w) { return w->deadline > at; })) >= count;
    });
}

std::optional<VirtualWaitClock::TimePoint> VirtualWaitClock::next_deadline() {
    std::lock_guard guard(m_);
    std::optional<TimePoint> earliest;
    for (const Waiter* w : waiters_)
        if (!earliest || w->deadline < *earliest) earliest = w->deadline;
    return earliest;
}


}  // namespace qk::keylock
