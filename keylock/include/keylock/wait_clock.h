#pragma once
// The clock of the engine's timed waits: start_hook gives the hook thread 3 s to report,
// and a port may ask again for a while for a keyboard that another client holds. Real
// time by default; a test installs a virtual clock and lets the time pass itself.
//
// The engine has this small seam of its own instead of the runtime's clock: it is built
// without the runtime library (alone, for the Win32 checks under Wine), and its start
// wait ends as soon as the report comes, which a clock that can only sleep cannot say.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qk::keylock {

class WaitClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~WaitClock() = default;
    virtual TimePoint now() = 0;
    // With `lock` held on entry and on return: waits on `cv` until `ready()` holds
    // (checked with the lock held, again whenever `cv` is notified) or until this clock
    // has reached `deadline`.
    virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                            const std::function<bool()>& ready) = 0;
};

// The clock in use. A waiter keeps the clock it started with, so one replaced meanwhile
// is never destroyed under it.
std::shared_ptr<WaitClock> wait_clock();

// Puts the calling thread to sleep on `clock` until `deadline`.
void sleep_until(WaitClock& clock, WaitClock::TimePoint deadline);

// Installs `clock` for its own lifetime, then puts back the one that was there.
class WaitClockOverride {
public:
    explicit WaitClockOverride(std::shared_ptr<WaitClock> clock);
    ~WaitClockOverride();
    WaitClockOverride(const WaitClockOverride&) = delete;
    WaitClockOverride& operator=(const WaitClockOverride&) = delete;

private:
    std::shared_ptr<WaitClock> previous_;
};

// The wait clock for tests: time moves only when the test moves it, so the 3 s that
// start_hook gives its hook thread pass at once and exactly.
class VirtualWaitClock final : public WaitClock {
public:
    explicit VirtualWaitClock(TimePoint start = TimePoint{} + std::chrono::hours(24));

    TimePoint now() override;
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                    const std::function<bool()>& ready) override;

    // Moves the time forward; every waiter looks again whether its deadline has come.
    void advance(std::chrono::steady_clock::duration by);
    // Blocks, in real time, until at least `count` threads wait on this clock for a time
    // still to come (one woken by the last advance counts again once it waits anew);
    // false when `limit` passed first.
    bool wait_for_waiters(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The earliest deadline of a waiter.
    std::optional<TimePoint> next_deadline();

private:
    struct Waiter {
        std::mutex* mutex;
        std::condition_variable* cv;
        TimePoint deadline;
    };

    std::mutex m_;
    std::condition_variable changed_;
    // Read by waiters that hold their own lock only, so it is never taken under m_ there.
    std::atomic<TimePoint::rep> now_;
    std::vector<Waiter*> waiters_;
};

}  // namespace qk::keylock
