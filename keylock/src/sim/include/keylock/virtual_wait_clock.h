#pragma once
// The engine's wait clock for tests: time moves only when the test moves it, so the 3 s
// that start_hook gives its hook thread pass at once and exactly.

#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

#include "keylock/wait_clock.h"

namespace qk::keylock::sim {

class VirtualWaitClock final : public WaitClock {
public:
    explicit VirtualWaitClock(TimePoint start = TimePoint{} + std::chrono::hours(24));

    TimePoint now() override;
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                    const std::function<bool()>& ready) override;

    // Moves the time forward; every waiter looks again whether its deadline has come.
    void advance(std::chrono::steady_clock::duration by);
    // Blocks, in real time, until at least `count` threads wait on this clock; false when
    // `limit` passed first.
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

}  // namespace qk::keylock::sim
