#include "runtime/clock.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qk::runtime {

namespace detail {

// The state of a virtual clock, shared with the threads that have slept on it: a thread
// that ends after the clock is gone still tells it that it has ended.
struct VirtualTime {
    std::mutex m;
    std::condition_variable woken;    // sleepers wait here
    std::condition_variable changed;  // a thread went to sleep or ended
    TimePoint now;
    // Deadline → sleeper; a sleeper leaves as soon as the time reaches its deadline.
    std::multimap<TimePoint, std::uint64_t> waiting;
    std::uint64_t next_id = 0;
    // Threads that have slept on this clock and have not ended, asleep or awake.
    std::size_t threads = 0;
};

}  // namespace detail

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

// The virtual clocks the calling thread has slept on; when the thread ends, each learns
// that it is gone.
struct ThreadCensus {
    std::vector<std::shared_ptr<detail::VirtualTime>> clocks;

    ~ThreadCensus() {
        for (const auto& t : clocks) {
            std::lock_guard lock(t->m);
            t->threads -= 1;
            t->changed.notify_all();
        }
    }

    // With the clock's lock held.
    void count_in(const std::shared_ptr<detail::VirtualTime>& t) {
        if (std::find(clocks.begin(), clocks.end(), t) != clocks.end()) return;
        clocks.push_back(t);
        t->threads += 1;
    }
};

thread_local ThreadCensus census;

}  // namespace

std::shared_ptr<Clock> current_clock() {
    auto& slot = installed();
    std::lock_guard lock(slot.m);
    return slot.clock;
}

TimePoint now() { return current_clock()->now(); }

void sleep_until(TimePoint deadline) { current_clock()->sleep_until(deadline); }

VirtualClock::VirtualClock(TimePoint start) : t_(std::make_shared<detail::VirtualTime>()) { t_->now = start; }

TimePoint VirtualClock::now() {
    std::lock_guard lock(t_->m);
    return t_->now;
}

void VirtualClock::sleep_until(TimePoint deadline) {
    std::unique_lock lock(t_->m);
    if (deadline <= t_->now) return;
    census.count_in(t_);
    t_->waiting.emplace(deadline, t_->next_id++);
    t_->changed.notify_all();
    t_->woken.wait(lock, [&] { return t_->now >= deadline; });
}

void VirtualClock::advance_to(TimePoint when) {
    {
        std::lock_guard lock(t_->m);
        t_->now = std::max(t_->now, when);
        t_->waiting.erase(t_->waiting.begin(), t_->waiting.upper_bound(t_->now));
    }
    t_->woken.notify_all();
}

void VirtualClock::advance(SteadyClock::duration by) { advance_to(now() + by); }

bool VirtualClock::advance_to_next() {
    const std::optional<TimePoint> next = next_deadline();
    if (!next) return false;
    advance_to(*next);
    return true;
}

bool VirtualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(t_->m);
    return t_->changed.wait_for(lock, limit, [&] { return t_->waiting.size() >= count; });
}

std::size_t VirtualClock::sleepers() {
    std::lock_guard lock(t_->m);
    return t_->waiting.size();
}

std::optional<TimePoint> VirtualClock::next_deadline() {
    std::lock_guard lock(t_->m);
    if (t_->waiting.empty()) return std::nullopt;
    return t_->waiting.begin()->first;
}

bool VirtualClock::wait_until_settled(std::chrono::milliseconds limit) {
    std::unique_lock lock(t_->m);
    // Each sleeping thread has exactly one deadline waiting.
    return t_->changed.wait_for(lock, limit, [&] { return t_->waiting.size() == t_->threads; });
}

bool VirtualClock::run_for(SteadyClock::duration span, std::chrono::milliseconds limit) {
    const TimePoint end = now() + span;
    for (;;) {
        if (!wait_until_settled(limit)) return false;
        const std::optional<TimePoint> next = next_deadline();
        if (!next || *next > end) break;
        advance_to(*next);
    }
    advance_to(end);
    return wait_until_settled(limit);
}

ClockOverride::ClockOverride(std::shared_ptr<Clock> clock) : previous_(swap_clock(std::move(clock))) {}

ClockOverride::~ClockOverride() { swap_clock(std::move(previous_)); }

}  // namespace qk::runtime
