#pragma once
// The one way program code reads monotonic time and waits. Real time by default; a test
// installs a VirtualClock and moves time forward itself, so a six-hour period or a 2 s
// after-glow is checked exactly and at once instead of by sleeping.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace qk::runtime {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// Port: a monotonic clock that can also put the calling thread to sleep.
class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() = 0;
    // Returns at once when `deadline` has already come.
    virtual void sleep_until(TimePoint deadline) = 0;
};

// The process clock. A sleeper keeps the clock it started on, so a clock replaced
// meanwhile is never destroyed under a sleeping thread.
std::shared_ptr<Clock> current_clock();
TimePoint now();
void sleep_until(TimePoint deadline);
template <class Rep, class Period>
void sleep_for(std::chrono::duration<Rep, Period> length) {
    auto clock = current_clock();
    clock->sleep_until(clock->now() + std::chrono::ceil<SteadyClock::duration>(length));
}

// Time that moves only when told. Sleepers wake when the time passes their deadline; the
// test can wait (in real time) until the threads it expects have gone to sleep, and see
// when the next one is due.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(TimePoint start = TimePoint{} + std::chrono::hours(24));

    TimePoint now() override;
    void sleep_until(TimePoint deadline) override;

    // Moves the time forward and wakes every sleeper whose deadline has come. The woken
    // stop counting as sleepers before this returns.
    void advance(SteadyClock::duration by);
    // Moves the time to the earliest deadline of a sleeper; false when nobody sleeps.
    bool advance_to_next();
    // Blocks, in real time, until at least `count` threads sleep on this clock; false
    // when `limit` passed first.
    bool wait_for_sleepers(std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(20));
    std::size_t sleepers();
    std::optional<TimePoint> next_deadline();

private:
    std::mutex m_;
    std::condition_variable woken_;
    std::condition_variable sleeping_;
    TimePoint now_;
    // Deadline → sleeper; a sleeper leaves as soon as the time reaches its deadline.
    std::multimap<TimePoint, std::uint64_t> waiting_;
    std::uint64_t next_id_ = 0;
};

// Installs `clock` as the process clock for its own lifetime, then puts back the one
// that was there.
class ClockOverride {
public:
    explicit ClockOverride(std::shared_ptr<Clock> clock);
    ~ClockOverride();
    ClockOverride(const ClockOverride&) = delete;
    ClockOverride& operator=(const ClockOverride&) = delete;

private:
    std::shared_ptr<Clock> previous_;
};

}  // namespace qk::runtime
