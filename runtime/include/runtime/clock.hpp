#pragma once
// The one way program code reads monotonic time and waits. Real time by default; a test
// installs a VirtualClock and moves time forward itself, so a six-hour period or a 2 s
// after-glow is checked exactly and at once instead of by sleeping.

#include <chrono>
#include <cstddef>
#include <memory>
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

namespace detail {
struct VirtualTime;
}

// Time that moves only when told. Sleepers wake when the time passes their deadline; the
// test can wait (in real time) until the threads it expects have gone to sleep, and see
// when the next one is due. The clock also knows every thread that has slept on it and
// has not ended, so a test can wait until the work an advance woke is done: every such
// thread asleep again or gone.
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

    // Blocks, in real time, until every thread that has slept on this clock sleeps on it
    // again or has ended; false when `limit` passed first. A thread that has not slept on
    // this clock yet (one just started) is not waited for.
    bool wait_until_settled(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Lets `span` pass as real time would: from one sleeper's deadline to the next, each
    // time waking the sleepers that are due and waiting until they have settled, so a
    // thread that sleeps again does so from the instant it was woken at. False when a
    // step did not settle within `limit`.
    bool run_for(SteadyClock::duration span, std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    void advance_to(TimePoint when);

    std::shared_ptr<detail::VirtualTime> t_;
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
