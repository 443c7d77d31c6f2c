#include "keylock/wait_clock.h"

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

}  // namespace qk::keylock
