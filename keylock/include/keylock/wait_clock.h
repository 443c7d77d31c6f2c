#pragma once
// The clock of the engine's timed waits: start_hook gives the hook thread 3 s to report,
// and a port may ask again for a while for a keyboard that another client holds. Real
// time by default; a test installs a virtual clock and lets the time pass itself.
//
// The engine has this small seam of its own instead of the runtime's clock: it is built
// without the runtime library (alone, for the Win32 checks under Wine), and its start
// wait ends as soon as the report comes, which a clock that can only sleep cannot say.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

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

}  // namespace qk::keylock
