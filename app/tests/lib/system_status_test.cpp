// The system snapshot, "system-changed" sent once per text, and the watcher's rules.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "harness.h"
#include "lib/auto_detect.h"
#include "lib/status_commands.h"
#include "lib/system_status.h"

namespace qk::app {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::wait_until;

constexpr const char* SNAPSHOT_TEXT =
    R"({"permissions":{"platform":"windows","accessibility":"not-needed","inputMonitoring":"not-needed",)"
    R"("inputDevices":"not-needed","helper":"not-needed","secureInputHolder":null,"allGranted":true},)"
    R"("keyboards":[{"id":"all","name":"All keyboards","kind":"all"}]})";

// A snapshot whose text differs from every real one, to start from a known last text.
SystemSnapshot other_snapshot() {
    SystemSnapshot s = build_system_snapshot(false);
    s.keyboards.push_back({"x", "Another", "usb"});
    return s;
}

TEST(SystemSnapshot, IsThisPlatformsConstantAnswer) {
    for (bool thorough : {false, true}) {
        const SystemSnapshot s = build_system_snapshot(thorough);
        EXPECT_EQ(system_snapshot_json(s), SNAPSHOT_TEXT);
        EXPECT_EQ(system_snapshot_value(s), runtime::Json::parse(SNAPSHOT_TEXT));
    }
    EXPECT_EQ(keyboards_json(list_keyboards()), R"([{"id":"all","name":"All keyboards","kind":"all"}])");
    EXPECT_EQ(permission_status_json(permissions()),
              R"({"platform":"windows","accessibility":"not-needed","inputMonitoring":"not-needed",)"
              R"("inputDevices":"not-needed","helper":"not-needed","secureInputHolder":null,"allGranted":true})");
}

TEST(SystemSnapshot, HolderTextIsKeptAndWritten) {
    PermissionStatus p = permissions();
    p.secure_input_holder = "Terminal \"1\"";
    EXPECT_NE(permission_status_json(p).find(R"("secureInputHolder":"Terminal \"1\"")"), std::string::npos);
}

TEST(EmitSystemChanged, SendsOnlyWhenTheTextChanged) {
    Harness h;
    emit_system_changed(h.app(), other_snapshot());
    EXPECT_EQ(h.payloads("system-changed").size(), 1u);
    emit_system_changed(h.app(), other_snapshot());
    EXPECT_EQ(h.payloads("system-changed").size(), 1u);

    // refresh_system replies every time; only the first of two sends.
    EXPECT_EQ(system_snapshot_json(refresh_system(h.app(), true)), SNAPSHOT_TEXT);
    EXPECT_EQ(system_snapshot_json(refresh_system(h.app(), false)), SNAPSHOT_TEXT);
    const auto sent = h.payloads("system-changed");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], runtime::Json::parse(SNAPSHOT_TEXT));
}

TEST(EmitSystemChanged, ConcurrentSendersNeverSendTheSameTextTwiceInARow) {
    Harness h;
    const runtime::App app = h.app();
    const SystemSnapshot a = build_system_snapshot(false);
    const SystemSnapshot b = other_snapshot();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) emit_system_changed(app, (i + t) % 2 ? a : b);
        });
    }
    for (auto& t : threads) t.join();
    const auto sent = h.payloads("system-changed");
    for (std::size_t i = 1; i < sent.size(); ++i) ASSERT_NE(sent[i], sent[i - 1]) << i;
}

// ---- the watcher's rules, on a clock of its own --------------------------------------

struct Watcher {
    Harness& h;
    runtime::TimePoint start = runtime::now();
    WatcherClock clock = fresh_watcher_clock(start);

    // One tick `at` after the start; returns whether it scanned (it updates the clock).
    bool tick(std::chrono::milliseconds at) {
        const WatcherClock before = clock;
        system_watcher_tick(h.app(), clock, start + at);
        return clock.last_scan != before.last_scan;
    }
    bool thorough_at(std::chrono::milliseconds at) const { return clock.last_thorough == start + at; }
};

TEST(SystemWatcher, ScansEveryTwoSecondsAndThoroughlyEverySix) {
    Harness h;
    emit_system_changed(h.app(), other_snapshot());
    const auto changed_before = h.payloads("system-changed").size();
    Watcher w{h};

    // First tick: thorough (the clock starts 6 s back).
    ASSERT_TRUE(w.tick(250ms));
    EXPECT_TRUE(w.thorough_at(250ms));
    EXPECT_EQ(h.payloads("system-changed").size(), changed_before + 1);

    std::vector<int> scanned_at;
    std::vector<int> thorough_at;
    for (int ms = 500; ms <= 12'500; ms += 250) {
        if (w.tick(std::chrono::milliseconds(ms))) scanned_at.push_back(ms);
        if (w.thorough_at(std::chrono::milliseconds(ms))) thorough_at.push_back(ms);
    }
    EXPECT_EQ(scanned_at, (std::vector<int>{2250, 4250, 6250, 8250, 10250, 12250}));
    // Thorough once more than 5 whole seconds have passed since the last thorough scan.
    EXPECT_EQ(thorough_at, (std::vector<int>{6250, 12250}));
    // The snapshot never changes here: no second "system-changed".
    EXPECT_EQ(h.payloads("system-changed").size(), changed_before + 1);
}

TEST(SystemWatcher, RequestedThoroughScanComesAtTheNextIdleTick) {
    Harness h;
    Watcher w{h};
    ASSERT_TRUE(w.tick(250ms));
    ASSERT_FALSE(w.tick(500ms));

    EXPECT_TRUE(install_helper().error() == "unsupported: the keyboard helper is macOS only");
    EXPECT_TRUE(SYSTEM_REFRESH_REQUESTED.load());
    ASSERT_TRUE(w.tick(750ms));  // well before 2 s
    EXPECT_TRUE(w.thorough_at(750ms));
    EXPECT_FALSE(SYSTEM_REFRESH_REQUESTED.load());
    EXPECT_FALSE(w.tick(1000ms));
}

TEST(SystemWatcher, DoesNothingWhileALockRunsAndKeepsTheRequest) {
    Harness h;
    Watcher w{h};
    {
        std::lock_guard lock(h.state().mutex);
        h.record_unlocked().phase = LockPhase::locked;
        h.record_unlocked().auto_detect_enabled = true;
    }
    SYSTEM_REFRESH_REQUESTED.store(true);
    h.rt().clear_records();
    for (int ms = 250; ms <= 7000; ms += 250) EXPECT_FALSE(w.tick(std::chrono::milliseconds(ms)));
    EXPECT_TRUE(SYSTEM_REFRESH_REQUESTED.load());
    EXPECT_TRUE(h.rt().emissions().empty());
    EXPECT_FALSE(auto_detect_status(h.app()).needs_permission);  // not applied while locked

    {
        std::lock_guard lock(h.state().mutex);
        h.record_unlocked().phase = LockPhase::idle;
    }
    ASSERT_TRUE(w.tick(7250ms));
    EXPECT_TRUE(w.thorough_at(7250ms));
    EXPECT_FALSE(SYSTEM_REFRESH_REQUESTED.load());
}

TEST(SystemWatcher, SendsAutoDetectOnlyWhenRunningOrNeedsPermissionChange) {
    Harness h;
    {
        std::lock_guard lock(h.state().mutex);
        h.record_unlocked().auto_detect_enabled = true;
    }
    Watcher w{h};
    ASSERT_TRUE(w.tick(250ms));  // the reason gets stored: needsPermission false -> true
    auto sent = h.payloads("auto-detect");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], runtime::Json::parse(R"({"enabled":true,"supported":false,"running":false,"needsPermission":true})"));
    ASSERT_TRUE(w.tick(2250ms));
    EXPECT_EQ(h.payloads("auto-detect").size(), 1u);
}

// The real thread never ends, so it runs in a child process of its own.
bool watcher_thread_sends_first_snapshot() {
    // Kept to the end of the process: the watcher holds the application for good.
    static Harness& h = *new Harness;
    emit_system_changed(h.app(), other_snapshot());
    const auto before = h.payloads("system-changed").size();
    {
        std::lock_guard lock(h.state().mutex);
        h.record_unlocked().auto_detect_enabled = true;
    }
    start_system_watcher(h.app());
    // Its first action applies the switch; its first tick, 250 ms later, sends the snapshot.
    if (!wait_until([&] { return auto_detect_status(h.app()).needs_permission; }, 2s)) {
        std::fputs("the switch was not applied\n", stderr);
        return false;
    }
    if (!h.asleep(1) || !h.clock().run_for(SYSTEM_WATCHER_TICK - 1ms) ||
        h.payloads("system-changed").size() != before) {
        std::fputs("system-changed before the first tick\n", stderr);
        return false;
    }
    if (!h.clock().run_for(1ms) ||
        !wait_until([&] { return h.payloads("system-changed").size() == before + 1; }, 2s)) {
        std::fputs("no system-changed\n", stderr);
        return false;
    }
    // Later scans find the same text and send nothing.
    if (!h.clock().run_for(2500ms)) {
        std::fputs("the watcher did not go back to sleep\n", stderr);
        return false;
    }
    if (h.payloads("system-changed").size() != before + 1) {
        std::fputs("system-changed sent again\n", stderr);
        return false;
    }
    return h.payloads("system-changed").back() == runtime::Json::parse(SNAPSHOT_TEXT);
}

TEST(SystemWatcherThread, SendsTheFirstSnapshotOnceAndNeverAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(watcher_thread_sends_first_snapshot() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qk::app
