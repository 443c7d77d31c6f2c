#include "runtime/clock.hpp"

#include <thread>

namespace qk::runtime {
namespace {

class RealClock final : public Clock {
public:
    TimePoint now() override { return SteadyClock::now(); }
    void sleep_until(TimePoint deadline) override { std::this_thread::sleep_until(deadline); }
};

struct Installed {
    std::mutex m;
    std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
};

Installed& installed() {
    static Installed* slot = new Installed();  // never destroyed: detached threads may sleep at exit
    return *slot;
}

std::shared_ptr<Clock> swap_clock(std::shared_ptr<Clock> clock) {
    auto& slot = installed();
    std::lock_guard lock(slot.m);
    std::swap(slot.clock, clock);
    return clock;
}

}  // namespace

std::shared_ptr<Clock> current_clock() {
    auto& slot = installed();
    std::lock_guard lock(slot.m);
    return slot.clock;
}

TimePoint now() { return current_clock()->now(); }

void sleep_until(TimePoint deadline) { current_clock()->sleep_until(deadline); }

VirtualClock::VirtualClock(TimePoint start) : now_(start) {}

TimePoint VirtualClock::now() {
    std::lock_guard lock(m_);
    return now_;
}

void VirtualClock::sleep_until(TimePoint deadline) {
    std::unique_lock lock(m_);
    if (deadline <= now_) return;
    waiting_.emplace(deadline, next_id_++);
    sleeping_.notify_all();
    woken_.wait(lock, [&] { return now_ >= deadline; });
}

void VirtualClock::advance(SteadyClock::duration by) {
    {
        std::lock_guard lock(m_);
        now_ += by;
        waiting_.erase(waiting_.begin(), waiting_.upper_bound(now_));
    }
    woken_.notify_all();
}

bool VirtualClock::advance_to_next() {
    {
        std::lock_guard lock(m_);
        if (waiting_.empty()) return false;
        now_ = std::max(now_, waiting_.begin()->first);
        waiting_.erase(waiting_.begin(), waiting_.upper_bound(now_));
    }
    woken_.notify_all();
    return true;
}

bool VirtualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return sleeping_.wait_for(lock, limit, [&] { return waiting_.size() >= count; });
}

std::size_t VirtualClock::sleepers() {
    std::lock_guard lock(m_);
    return waiting_.size();
}

std::optional<TimePoint> VirtualClock::next_deadline() {
    std::lock_guard lock(m_);
    if (waiting_.empty()) return std::nullopt;
    return waiting_.begin()->first;
}

ClockOverride::ClockOverride(std::shared_ptr<Clock> clock) : previous_(swap_clock(std::move(clock))) {}

ClockOverride::~ClockOverride() { swap_clock(std::move(previous_)); }

}  // namespace qk::runtime
