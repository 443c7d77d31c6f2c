// The virtual clock wakes each sleeper exactly when its deadline is reached, lets time run
// from deadline to deadline as real time would, and the process clock can be swapped
// without pulling a clock from under a sleeping thread.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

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

// A thread that sleeps again after each wake does so from the instant it was woken at,
// and two sleepers wake in the order of their deadlines.
TEST(VirtualClock, RunForWakesEachSleeperAtItsOwnDeadlinesInTurn) {
    auto clock = std::make_shared<VirtualClock>();
    ClockOverride use(clock);
    const TimePoint start = now();
    std::mutex m;
    std::vector<TimePoint> woke_at;
    auto note = [&] {
        std::lock_guard lock(m);
        woke_at.push_back(now());
    };
    std::thread ticker([&] {
        for (int i = 0; i < 4; ++i) {
            sleep_for(300ms);
            note();
        }
    });
    std::thread once([&] {
        sleep_for(450ms);
        note();
    });
    ASSERT_TRUE(clock->wait_for_sleepers(2));

    ASSERT_TRUE(clock->run_for(1s));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(woke_at, (std::vector<TimePoint>{start + 300ms, start + 450ms, start + 600ms, start + 900ms}));
    }
    EXPECT_EQ(now(), start + 1s);
    EXPECT_EQ(clock->next_deadline(), start + 1200ms);
    once.join();

    clock->advance(200ms);
    ticker.join();
}

TEST(VirtualClock, SettledOnlyOnceTheWorkAnAdvanceWokeIsDone) {
    auto clock = std::make_shared<VirtualClock>();
    ClockOverride use(clock);
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::thread worker([gate] {
        sleep_for(1s);
        gate.wait();
        sleep_for(1s);
    });
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_TRUE(clock->wait_until_settled());

    clock->advance(1s);
    EXPECT_FALSE(clock->wait_until_settled(50ms)) << "woken and held at the gate";
    open.set_value();
    EXPECT_TRUE(clock->wait_until_settled()) << "asleep again";
    EXPECT_EQ(clock->sleepers(), 1u);

    clock->advance(1s);
    EXPECT_TRUE(clock->wait_until_settled()) << "ended";
    worker.join();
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
