// The virtual clock wakes each sleeper exactly when its deadline is reached, and the
// process clock can be swapped without pulling a clock from under a sleeping thread.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/clock.hpp"

namespace qk::runtime {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClock, SleeperWakesOnlyOnceItsDeadlineIsReached) {
    auto clock = std::make_shared<VirtualClock>();
    ClockOverride use(clock);
    const TimePoint start = now();
    std::atomic<bool> woke{false};
    std::thread t([&] {
        sleep_for(20s);
        woke = true;
    });
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_EQ(clock->next_deadline(), start + 20s);

    clock->advance(19999ms);
    EXPECT_EQ(clock->sleepers(), 1u);
    EXPECT_FALSE(woke.load());

    clock->advance(1ms);
    EXPECT_EQ(clock->sleepers(), 0u) << "a woken sleeper stops counting at once";
    t.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(now(), start + 20s);
}

TEST(VirtualClock, AdvanceToNextWakesTheEarliestSleeperOnly) {
    auto clock = std::make_shared<VirtualClock>();
    ClockOverride use(clock);
    const TimePoint start = now();
    std::atomic<int> order{0};
    std::atomic<int> short_done{0}, long_done{0};
    std::thread a([&] { sleep_for(2s); short_done = ++order; });
    std::thread b([&] { sleep_for(4s); long_done = ++order; });
    ASSERT_TRUE(clock->wait_for_sleepers(2));

    ASSERT_TRUE(clock->advance_to_next());
    a.join();
    EXPECT_EQ(now(), start + 2s);
    EXPECT_EQ(short_done.load(), 1);
    EXPECT_EQ(clock->sleepers(), 1u);

    ASSERT_TRUE(clock->advance_to_next());
    b.join();
    EXPECT_EQ(long_done.load(), 2);
    EXPECT_FALSE(clock->advance_to_next()) << "nobody sleeps any more";
}

TEST(VirtualClock, APassedDeadlineDoesNotSleep) {
    auto clock = std::make_shared<VirtualClock>();
    clock->sleep_until(clock->now());
    clock->sleep_until(clock->now() - 1s);
    EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(ClockOverride, PutsBackTheClockItReplacedWhileASleeperKeepsItsOwn) {
    const auto real = current_clock();
    auto clock = std::make_shared<VirtualClock>();
    std::thread sleeper;
    {
        ClockOverride use(clock);
        EXPECT_EQ(current_clock(), clock);
        sleeper = std::thread([] { sleep_for(1h); });
        ASSERT_TRUE(clock->wait_for_sleepers(1));
    }
    EXPECT_EQ(current_clock(), real);
    // The sleeper still waits on the virtual clock, not on an hour of real time.
    clock->advance(1h);
    sleeper.join();
}

}  // namespace
}  // namespace qk::runtime
