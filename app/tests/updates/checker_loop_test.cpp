// The "update-checker" thread on a virtual clock: the first check 20 s after the start,
// then one 21,600 s after each cycle ended; a cycle that meets a lock is skipped without
// being made up; a failed check is reported on standard error.

#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "updates/world.h"

namespace qk::app::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFeed = "/quellkey/latest.json";

class CheckerLoop : public ::testing::Test {
protected:
    void SetUp() override {
        feed_.serve(kFeed, 200, manifest("1.2.0", feed_.url("/q.exe"), "c2ln"));
        world_ = std::make_unique<UpdateWorld>(std::vector<std::string>{feed_.url(kFeed)});
        start_ = clock_->now();
        start_update_checker(world_->app());
        ASSERT_TRUE(clock_->wait_for_sleepers(1));
    }

    // Moves the time on by `by` and waits until the checker sleeps again.
    void pass(runtime::SteadyClock::duration by) {
        clock_->advance(by);
        ASSERT_TRUE(clock_->wait_for_sleepers(1));
    }

    std::size_t checks() const { return feed_.paths().size(); }

    std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
    runtime::ClockOverride use_{clock_};
    FeedServer feed_;
    std::unique_ptr<UpdateWorld> world_;
    runtime::TimePoint start_;
};

TEST_F(CheckerLoop, FirstCheckAfter20sThenEverySixHoursCountedFromTheEndOfACycle) {
    EXPECT_EQ(clock_->next_deadline(), start_ + 20s);
    clock_->advance(20s - 1ms);
    EXPECT_EQ(clock_->sleepers(), 1u);
    EXPECT_EQ(checks(), 0u);

    pass(1ms);
    EXPECT_EQ(checks(), 1u);
    EXPECT_EQ(world_->update_events().size(), 1u);
    EXPECT_EQ(world_->pending_url(), feed_.url("/q.exe"));
    EXPECT_EQ(clock_->next_deadline(), start_ + 20s + 21600s);

    // The same version found again is announced again. This time the feed takes 90 s
    // to answer: the next period starts when the check has ended.
    feed_.on_request([this] { clock_->advance(90s); });
    pass(21600s);
    EXPECT_EQ(checks(), 2u);
    EXPECT_EQ(world_->update_events().size(), 2u);
    EXPECT_EQ(clock_->next_deadline(), start_ + 20s + 21600s + 90s + 21600s);
}

TEST_F(CheckerLoop, ALockAtTheFirstCheckMovesItToTheNextPeriod) {
    world_->set_phase(LockPhase::locked);
    pass(20s);
    EXPECT_EQ(checks(), 0u);
    EXPECT_EQ(clock_->next_deadline(), start_ + 21620s);

    // The lock ends soon after: no check until the full period is over.
    world_->set_phase(LockPhase::idle);
    clock_->advance(21600s - 1s);
    EXPECT_EQ(checks(), 0u);
    pass(1s);
    EXPECT_EQ(checks(), 1u);
    EXPECT_EQ(world_->update_events().size(), 1u);
}

TEST_F(CheckerLoop, AFailedCheckIsWrittenOnStandardErrorAndKeepsTheSlot) {
    pass(20s);
    ASSERT_EQ(world_->update_events().size(), 1u);

    feed_.serve(kFeed, 200, "<html>Maintenance</html>");
    StderrRecorder err;
    pass(21600s);
    const std::string written = err.text();
    EXPECT_EQ(written.rfind("update check failed: the update manifest at " + feed_.url(kFeed) + " is not JSON: ", 0), 0u)
        << written;
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
    EXPECT_EQ(world_->pending_url(), feed_.url("/q.exe"));
    EXPECT_EQ(clock_->next_deadline(), start_ + 20s + 2 * 21600s);

    // Nothing published: one line, no failure line, the slot emptied.
    feed_.serve(kFeed, 404);
    StderrRecorder quiet;
    pass(21600s);
    EXPECT_EQ(quiet.text(), "update check: no published release in the update feed yet\n");
    EXPECT_EQ(world_->pending_url(), std::nullopt);
}

// The feed's own text in a failure stays inside the one line: a version that carries a
// line end, a terminal escape or a C1 control can neither add lines nor reach the
// terminal.
TEST_F(CheckerLoop, FeedTextCannotWriteLinesOfItsOwn) {
    const std::string forged = "1.2.0\nupdate check: no published release in the update feed yet\r\x1b[2J\xc2\x9b";
    feed_.serve(kFeed, 200, manifest(forged, feed_.url("/q.exe"), "c2ln"));
    StderrRecorder err;
    pass(20s);
    const std::string written = err.text();
    EXPECT_EQ(written,
              "update check failed: the update manifest at " + feed_.url(kFeed) +
                  " could not be read: invalid version \"1.2.0\\nupdate check: no published release in the update "
                  "feed yet\\r\\x1b[2J\\u009b\": expected a number\n");
    EXPECT_EQ(world_->pending_url(), std::nullopt);
}

}  // namespace
}  // namespace qk::app::testing
