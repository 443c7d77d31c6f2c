// The lock session from start_lock to the after-glow, on the headless runtime with the
// simulated keyboard hook and a virtual clock that the tests move tick by tick.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "harness.h"
#include "keylock/virtual_keys.h"
#include "lib/session.h"
#include "shell/islands.h"
#include "updates/pending_update.h"

namespace qk::app {
namespace {

using namespace std::chrono_literals;
using keylock::WM_KEYDOWN;
using testing::Harness;
using testing::wait_until;

LockState state_of(Harness& h) { return get_state(h.state()); }

std::optional<std::intptr_t> press(std::uint32_t vk) { return keylock::sim::inject(WM_KEYDOWN, vk); }

// ---- caps ---------------------------------------------------------------------------

struct CapCase {
    std::optional<std::uint64_t> duration_secs;
    std::uint64_t arm_delay_ms;
    std::uint64_t arming_deadline_ms;  // from the start
    std::optional<std::int64_t> duration;
};

class BeginLockCaps : public ::testing::TestWithParam<CapCase> {};

TEST_P(BeginLockCaps, CutsDelayAndDuration) {
    Harness h;
    const CapCase& c = GetParam();
    const TimePoint before = runtime::now();
    runtime::Result<LockState> begun = begin_lock(h.app(), c.duration_secs, c.arm_delay_ms, {"all"}, false);
    const TimePoint after = runtime::now();
    ASSERT_TRUE(begun.ok()) << begun.error();
    {
        std::lock_guard lock(h.state().mutex);
        const SessionRecord& r = h.record_unlocked();
        ASSERT_TRUE(r.arming_deadline);
        EXPECT_GE(*r.arming_deadline, before + std::chrono::milliseconds(c.arming_deadline_ms));
        EXPECT_LE(*r.arming_deadline, after + std::chrono::milliseconds(c.arming_deadline_ms));
        if (c.duration) {
            ASSERT_TRUE(r.duration);
            EXPECT_EQ(r.duration->count(), *c.duration);
        } else {
            EXPECT_FALSE(r.duration);
        }
    }
    EXPECT_LE(*begun->arming_ms_left, c.arming_deadline_ms);
    EXPECT_GE(*begun->arming_ms_left + 100, c.arming_deadline_ms);
    EXPECT_EQ(begun->total_ms, c.duration ? std::optional<std::uint64_t>(*c.duration * 1000) : std::nullopt);
    end_lock(h.app(), std::nullopt);
    h.settle();
}

INSTANTIATE_TEST_SUITE_P(Cases, BeginLockCaps,
                         ::testing::Values(CapCase{60, 60'000, 10'000, 60}, CapCase{3'600, 3'000, 3'000, 600},
                                           CapCase{0, 10'000, 10'000, 0}, CapCase{600, 9'999, 9'999, 600},
                                           CapCase{std::nullopt, 3'000, 3'000, std::nullopt}));

// ---- the road of one lock ----------------------------------------------------------

TEST(LockSession, CoveredLockOnTwoMonitorsFromStartToAfterGlow) {
    Harness h;
    const runtime::App app = h.app();

    // start_lock: arming, islands in arming mode, tray switched.
    runtime::Result<LockState> begun = begin_lock(app, std::nullopt, 300, {}, true);
    ASSERT_TRUE(begun.ok());
    EXPECT_EQ(begun->phase, LockPhase::arming);
    EXPECT_LE(*begun->arming_ms_left, 300u);
    EXPECT_EQ(h.labels_with("island-"), (std::vector<std::string>{"island-0", "island-1"}));
    EXPECT_EQ(h.tray_tooltip_now(), "Quellkey: locking\xE2\x80\xA6");
    EXPECT_EQ(h.tray_image_now(), tray_icon_image(true));
    ASSERT_EQ(h.payloads("lock-state").size(), 1u);  // begin_lock's own; the timer's follow
    EXPECT_EQ(keylock::sim::installed_hooks(), 0);   // keys typed while arming are not swallowed

    // The timer engages at its second tick, arming having ended at 300 ms: overlays on
    // both monitors, islands gone.
    ASSERT_TRUE(h.tick());
    EXPECT_EQ(h.phase(), LockPhase::arming);
    ASSERT_TRUE(h.tick());
    ASSERT_TRUE(wait_until([&] { return h.phase() == LockPhase::locked; }));
    ASSERT_TRUE(wait_until([&] { return h.labels_with("overlay-").size() == 2; }));
    EXPECT_TRUE(h.labels_with("island-").empty());
    EXPECT_EQ(keylock::sim::installed_hooks(), 1);
    EXPECT_EQ(h.tray_tooltip_now(), "Quellkey: keyboard locked");

    const auto overlay0 = h.rt().window("overlay-0");
    const auto overlay1 = h.rt().window("overlay-1");
    ASSERT_TRUE(overlay0 && overlay1);
    EXPECT_EQ(overlay0->builder.page, "overlay.html");
    EXPECT_EQ(overlay0->builder.title, "Quellkey: keyboard locked");
    EXPECT_TRUE(overlay0->builder.focused);
    EXPECT_FALSE(overlay1->builder.focused);
    EXPECT_EQ(overlay0->builder.position, (runtime::LogicalPosition{0, 0}));
    EXPECT_EQ(overlay0->builder.inner_size, (runtime::LogicalSize{1920, 1080}));
    EXPECT_EQ(overlay1->builder.position, (runtime::LogicalPosition{960, 0}));  // 1920 px at scale 2
    EXPECT_EQ(overlay1->builder.inner_size, (runtime::LogicalSize{1280, 720}));
    for (const auto& w : {*overlay0, *overlay1}) {
        EXPECT_TRUE(w.builder.visible);
        EXPECT_FALSE(w.builder.decorations);
        EXPECT_FALSE(w.builder.transparent);
        EXPECT_TRUE(w.builder.always_on_top);
        EXPECT_TRUE(w.builder.skip_taskbar);
        EXPECT_FALSE(w.builder.resizable);
        EXPECT_TRUE(w.builder.maximizable);
        EXPECT_TRUE(w.builder.shadow);
        EXPECT_TRUE(w.builder.visible_on_all_workspaces);
        EXPECT_TRUE(w.builder.initialization_scripts.empty());
    }

    // Keys are swallowed, counted and sent; Ctrl and Alt are neither, nor is the chord.
    EXPECT_EQ(press('A'), 1);
    EXPECT_EQ(press(keylock::VK_SPACE), 1);
    EXPECT_EQ(press(keylock::VK_LCONTROL), 1);
    EXPECT_EQ(press(keylock::VK_LMENU), 1);
    EXPECT_EQ(state_of(h).keys_ignored, 2u);
    const auto keys = h.payloads("key-swallowed");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], runtime::Json::parse(R"({"label":"A"})"));
    EXPECT_EQ(keys[1], runtime::Json::parse(R"({"label":"space"})"));

    // The chord ends the lock on another thread.
    EXPECT_EQ(press(keylock::VK_U), 1);
    ASSERT_TRUE(wait_until([&] { return h.phase() == LockPhase::idle; }));
    ASSERT_TRUE(keylock::sim::wait_for(0, keylock::sim::threads_started(), 5s));
    ASSERT_TRUE(wait_until([&] { return h.labels_with("overlay-").empty(); }));
    EXPECT_EQ(state_of(h).keys_ignored, 2u);
    EXPECT_EQ(state_of(h).error, std::nullopt);
    EXPECT_EQ(h.tray_tooltip_now(), "Quellkey: keyboard unlocked");
    EXPECT_EQ(h.tray_image_now(), tray_icon_image(false));

    // Islands in unlocked mode, hidden by the after-glow 2 s after the end; the timer
    // stops at its next tick.
    ASSERT_TRUE(wait_until([&] { return h.labels_with("island-").size() == 2; }));
    ASSERT_TRUE(h.asleep(2));
    ASSERT_TRUE(h.clock().run_for(2s - 1ms));
    EXPECT_EQ(h.labels_with("island-").size(), 2u);
    ASSERT_TRUE(h.clock().run_for(1ms));
    ASSERT_TRUE(wait_until([&] { return h.labels_with("island-").empty(); }, 4s));

    // Every lock-state in order: arming..., locked..., idle.
    const auto states = h.payloads("lock-state");
    std::vector<std::string> phases;
    for (const auto& s : states) {
        if (phases.empty() || phases.back() != s["phase"]) phases.push_back(s["phase"]);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"arming", "locked", "idle"}));
    EXPECT_EQ(states.back(), runtime::Json::parse(
                                 R"({"phase":"idle","armingMsLeft":null,"remainingMs":null,"totalMs":null,"keysIgnored":2,"error":null})"));
}

TEST(LockSession, TimedLockEndsByItselfAndShowsIslandsInPlace) {
    Harness h;
    const runtime::App app = h.app();
    ASSERT_TRUE(begin_lock(app, 0, 0, {"all"}, false).ok());
    // Engages at the first tick, ends at the next one.
    ASSERT_TRUE(h.tick());
    ASSERT_TRUE(wait_until([&] { return h.phase() == LockPhase::locked; }));
    EXPECT_EQ(h.labels_with("island-"), (std::vector<std::string>{"island-0", "island-1"}));
    EXPECT_TRUE(h.labels_with("overlay-").empty());
    ASSERT_TRUE(h.tick());
    ASSERT_TRUE(wait_until([&] { return h.phase() == LockPhase::idle; }));
    EXPECT_EQ(state_of(h).total_ms, 0u);
    ASSERT_TRUE(keylock::sim::wait_for(0, keylock::sim::threads_started(), 5s));
    // The timer has stopped; the after-glow alone sleeps, for its 2 s.
    ASSERT_TRUE(h.asleep(1));
    EXPECT_EQ(h.clock().next_deadline(), runtime::now() + 2s);
    ASSERT_TRUE(h.clock().run_for(2s));
    ASSERT_TRUE(wait_until([&] { return h.labels_with("island-").empty(); }, 4s));
}

TEST(LockSession, TimerSendsCountdownsWhileArmingAndLocked) {
    Harness h;
    ASSERT_TRUE(begin_lock(h.app(), 60, 600, {}, false).ok());
    // Arming ends at 600 ms: the third tick engages.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.tick());
    ASSERT_TRUE(wait_until([&] { return h.phase() == LockPhase::locked; }));
    ASSERT_TRUE(wait_until([&] {
        auto s = h.payloads("lock-state");
        return !s.empty() && s.back()["phase"] == "locked" && s.back()["remainingMs"].is_number();
    }));
    std::optional<std::uint64_t> last_arming;
    std::vector<std::uint64_t> arming_left;
    for (const auto& s : h.payloads("lock-state")) {
        if (s["phase"] == "arming") {
            const auto left = s["armingMsLeft"].get<std::uint64_t>();
            arming_left.push_back(left);
            if (last_arming) {
                EXPECT_LE(left, *last_arming);
            }
            last_arming = left;
            EXPECT_TRUE(s["remainingMs"].is_null());
        } else {
            EXPECT_TRUE(s["armingMsLeft"].is_null());
            EXPECT_LE(s["remainingMs"].get<std::uint64_t>(), 60'000u);
            EXPECT_EQ(s["totalMs"], 60'000);
        }
    }
    EXPECT_GE(h.payloads("lock-state").size(), 3u);
    // begin_lock's own, then one per tick until the arming ends.
    EXPECT_EQ(arming_left, (std::vector<std::uint64_t>{600, 400, 200}));
    end_lock(h.app(), std::nullopt);
    h.settle();
}

TEST(LockSession, SecondStartIsRefusedAndChangesNothing) {
    Harness h;
    ASSERT_TRUE(begin_lock(h.app(), 60, 5'000, {"all"}, false).ok());
    const auto sent = h.payloads("lock-state").size();
    runtime::Result<LockState> again = begin_lock(h.app(), 120, 0, {"x"}, true);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "A lock is already running");
    EXPECT_EQ(h.payloads("lock-state").size(), sent);
    {
        std::lock_guard lock(h.state().mutex);
        EXPECT_EQ(h.record_unlocked().device_ids, std::vector<std::string>{"all"});
        EXPECT_FALSE(h.record_unlocked().cover_screen);
    }
    end_lock(h.app(), std::nullopt);
    h.settle();
}

TEST(LockSession, CancelWhileArmingHidesIslandsAndAllowsANewStart) {
    Harness h;
    const runtime::App app = h.app();
    ASSERT_TRUE(begin_lock(app, 60, 5'000, {}, false).ok());
    std::uint64_t first_generation;
    {
        std::lock_guard lock(h.state().mutex);
        first_generation = h.record_unlocked().generation;
    }
    unlock(app);
    ASSERT_TRUE(wait_until([&] { return h.phase() == LockPhase::idle; }));
    ASSERT_TRUE(wait_until([&] { return h.labels_with("island-").empty(); }));
    // Started again before the old timer's next tick: the old timer ends on its own.
    ASSERT_TRUE(begin_lock(app, 60, 5'000, {}, false).ok());
    ASSERT_TRUE(h.asleep(2));
    ASSERT_TRUE(h.clock().run_for(450ms));
    EXPECT_EQ(h.clock().sleepers(), 1u) << "only the new session's timer is left";
    {
        std::lock_guard lock(h.state().mutex);
        EXPECT_EQ(h.record_unlocked().generation, first_generation + 2);
        EXPECT_EQ(h.record_unlocked().phase, LockPhase::arming);
    }
    EXPECT_EQ(keylock::sim::installed_hooks(), 0);
    end_lock(app, std::nullopt);
    h.settle();
}

TEST(LockSession, CancelWhileTheEngineStartsGivesTheKeyboardBackAndOpensNothing) {
    Harness h;
    const runtime::App app = h.app();
    keylock::sim::hold_install();
    const int threads_before = keylock::sim::threads_started();
    ASSERT_TRUE(begin_lock(app, 60, 0, {}, true).ok());
    // The first tick starts the engine, whose hook thread waits in its install.
    ASSERT_TRUE(h.asleep());
    h.clock().advance(200ms);
    ASSERT_TRUE(wait_until([&] { return keylock::sim::threads_started() > threads_before; }));
    unlock(app);
    ASSERT_TRUE(wait_until([&] { return h.phase() == LockPhase::idle; }));
    ASSERT_TRUE(wait_until([&] { return h.labels_with("island-").empty(); }));
    keylock::sim::release_install();

    // The late handle is dropped at once: its hook goes and its thread ends.
    ASSERT_TRUE(keylock::sim::wait_for(0, keylock::sim::threads_started(), 5s));
    h.settle();
    EXPECT_EQ(h.phase(), LockPhase::idle);
    EXPECT_TRUE(h.labels_with("overlay-").empty());
    EXPECT_TRUE(h.labels_with("island-").empty());
    for (const auto& s : h.payloads("lock-state")) EXPECT_NE(s["phase"], "locked");
    EXPECT_EQ(state_of(h).error, std::nullopt);
}

TEST(LockSession, EngineFailureEndsWithItsErrorOpensThePanelAndAsksForAScan) {
    Harness h;
    const runtime::App app = h.app();
    keylock::sim::fail_install("the hook was refused");
    ASSERT_TRUE(begin_lock(app, 60, 0, {}, false).ok());
    EXPECT_FALSE(SYSTEM_REFRESH_REQUESTED.load());
    ASSERT_TRUE(h.tick());
    ASSERT_TRUE(wait_until([&] { return state_of(h).error.has_value(); }));
    EXPECT_EQ(state_of(h).error, "Couldn't lock the keyboard: the hook was refused");
    EXPECT_EQ(h.phase(), LockPhase::idle);
    EXPECT_TRUE(SYSTEM_REFRESH_REQUESTED.load());
    ASSERT_TRUE(wait_until([&] {
        auto panel = h.rt().window("main");
        return panel && panel->visible;
    }));
    EXPECT_TRUE(h.labels_with("island-").empty());
    EXPECT_EQ(h.payloads("lock-state").back()["error"], "Couldn't lock the keyboard: the hook was refused");

    // The error stays until the next session begins, or an unlock clears it; the timer's
    // next tick leaves it too.
    ASSERT_TRUE(h.tick());
    EXPECT_TRUE(state_of(h).error.has_value());
    unlock(app);
    ASSERT_TRUE(wait_until([&] { return !state_of(h).error.has_value(); }));
    EXPECT_EQ(h.tray_tooltip_now(), "Quellkey: keyboard unlocked");
}

TEST(LockSession, EngineFailureAfterACancelStillShowsTheError) {
    Harness h;
    const runtime::App app = h.app();
    keylock::sim::hold_install();
    keylock::sim::fail_install("too late");
    const int threads_before = keylock::sim::threads_started();
    ASSERT_TRUE(begin_lock(app, 60, 0, {}, false).ok());
    ASSERT_TRUE(h.asleep());
    h.clock().advance(200ms);
    ASSERT_TRUE(wait_until([&] { return keylock::sim::threads_started() > threads_before; }));
    unlock(app);
    ASSERT_TRUE(wait_until([&] { return h.labels_with("island-").empty(); }));
    keylock::sim::release_install();
    ASSERT_TRUE(wait_until([&] { return state_of(h).error.has_value(); }));
    EXPECT_EQ(state_of(h).error, "Couldn't lock the keyboard: too late");
    EXPECT_EQ(h.phase(), LockPhase::idle);
    ASSERT_TRUE(wait_until([&] {
        auto panel = h.rt().window("main");
        return panel && panel->visible;
    }));
    for (const auto& s : h.payloads("lock-state")) EXPECT_NE(s["phase"], "locked");
    h.settle();
}

TEST(LockSession, UnlockWhileIdleClearsTheErrorAndLeavesTheTray) {
    Harness h;
    {
        std::lock_guard lock(h.state().mutex);
        h.record_unlocked().error = "old";
        h.record_unlocked().generation = 5;
    }
    unlock_thread(h.app());
    {
        std::lock_guard lock(h.state().mutex);
        EXPECT_EQ(h.record_unlocked().generation, 6u);
        EXPECT_EQ(h.record_unlocked().error, std::nullopt);
    }
    EXPECT_EQ(h.payloads("lock-state").size(), 1u);
    EXPECT_TRUE(h.rt().calls(runtime::headless::Op::set_tray_icon).empty());
}

TEST(LockSession, NewSessionWithinTheAfterGlowKeepsItsIslands) {
    Harness h;
    const runtime::App app = h.app();
    ASSERT_TRUE(begin_lock(app, std::nullopt, 0, {}, false).ok());
    ASSERT_TRUE(h.tick());
    ASSERT_TRUE(wait_until([&] { return h.phase() == LockPhase::locked; }));
    end_lock(app, std::nullopt);  // from locked: after-glow starts
    ASSERT_TRUE(begin_lock(app, std::nullopt, 10'000, {}, false).ok());
    // Past the after-glow's end: the old timer, the new one and the after-glow sleep.
    ASSERT_TRUE(h.asleep(3));
    ASSERT_TRUE(h.clock().run_for(2500ms));
    EXPECT_EQ(h.labels_with("island-").size(), 2u);
    EXPECT_EQ(h.phase(), LockPhase::arming);
    end_lock(app, std::nullopt);
    h.settle();
    EXPECT_TRUE(h.labels_with("island-").empty());
}

TEST(LockSession, EndClosesEveryOverlayWindow) {
    Harness h;
    const runtime::App app = h.app();
    runtime::WindowBuilder stray;
    stray.label = "overlay-7";
    ASSERT_TRUE(app.build_window(stray).ok());
    runtime::WindowBuilder other;
    other.label = "overlayish";
    ASSERT_TRUE(app.build_window(other).ok());
    end_lock(app, std::nullopt);
    ASSERT_TRUE(wait_until([&] { return h.labels_with("overlay-").empty(); }));
    EXPECT_FALSE(h.labels_with("overlayish").empty());
}

TEST(LockSession, AnOverlayThatCannotBeBuiltLeavesTheOthers) {
    Harness h;
    h.rt().fail_on(runtime::headless::Op::build_window, "no room", "overlay-0");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(begin_lock(h.app(), std::nullopt, 0, {}, true).ok());
    ASSERT_TRUE(h.tick());  // engaged, and every overlay tried, when the tick is done
    ASSERT_TRUE(wait_until([&] { return h.labels_with("overlay-").size() == 1; }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("could not open overlay on monitor 0: no room"), std::string::npos) << err;
    EXPECT_EQ(h.labels_with("overlay-"), std::vector<std::string>{"overlay-1"});
    end_lock(h.app(), std::nullopt);
    h.settle();
}

TEST(TrayQuickLock, TakesDevicesAndCoverFromThePrefs) {
    Harness h;
    set_prefs(h.state(), {}, true, 300);
    tray_quick_lock(h.app(), 60);
    {
        std::lock_guard lock(h.state().mutex);
        const SessionRecord& r = h.record_unlocked();
        EXPECT_EQ(r.phase, LockPhase::arming);
        EXPECT_TRUE(r.device_ids.empty());
        EXPECT_TRUE(r.cover_screen);
        EXPECT_EQ(r.duration, std::chrono::seconds(60));
        EXPECT_LE(*r.arming_deadline, runtime::now() + 3s);
        EXPECT_GT(*r.arming_deadline, runtime::now() + 2500ms);
        EXPECT_EQ(*r.arming_deadline, runtime::now() + 3s);
    }
    ::testing::internal::CaptureStderr();
    tray_quick_lock(h.app(), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tray lock: A lock is already running\n");
    end_lock(h.app(), std::nullopt);
    h.settle();
}

// An unlock that lands while the engaging session waits for the event loop to open its
// windows: the session has ended, so nothing may be opened after it.
class EndWhileEngaging : public ::testing::TestWithParam<bool> {};

TEST_P(EndWhileEngaging, OpensNoWindowAfterTheEnd) {
    const bool cover_screen = GetParam();
    Harness h;
    const runtime::App app = h.app();
    ASSERT_TRUE(begin_lock(app, std::nullopt, 0, {}, cover_screen).ok());
    std::atomic<bool> ended{false};
    // Hold the loop until the engine has engaged; the engaging thread then waits for the
    // loop, and the session ends in that gap (twice: a chord and a click).
    ASSERT_TRUE(app.run_on_main_thread([&] {
        wait_until([&] { return h.phase() == LockPhase::locked; });
        end_lock(app, std::nullopt);
        end_lock(app, std::nullopt);
        ended = true;
    }));
    ASSERT_TRUE(h.tick());  // engages, then waits for the loop until the ends are done
    ASSERT_TRUE(wait_until([&] { return ended.load(); }));
    ASSERT_TRUE(h.tick());  // the timer's next tick sees the ended session and stops
    ASSERT_TRUE(app.run_on_main_thread_sync([] {}).ok());

    EXPECT_EQ(h.phase(), LockPhase::idle);
    EXPECT_EQ(keylock::sim::installed_hooks(), 0);
    EXPECT_EQ(h.labels_with("overlay-"), std::vector<std::string>{});
    EXPECT_EQ(h.labels_with("island-"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(CoverScreen, EndWhileEngaging, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Overlays" : "Islands"; });

TEST(LockSession, AnOldEngineFailureLeavesANewerSessionAlone) {
    Harness h;
    const runtime::App app = h.app();
    keylock::sim::hold_install();
    keylock::sim::fail_install("late failure");
    const int before = keylock::sim::threads_started();
    ASSERT_TRUE(begin_lock(app, 60, 0, {}, false).ok());
    ASSERT_TRUE(h.asleep());
    h.clock().advance(200ms);
    ASSERT_TRUE(wait_until([&] { return keylock::sim::threads_started() > before; }));
    unlock(app);
    ASSERT_TRUE(wait_until([&] { return h.phase() == LockPhase::idle; }));
    ASSERT_TRUE(begin_lock(app, 60, 10'000, {}, false).ok());

    keylock::sim::release_install();
    // The old engine start now fails; its timer has acted on that once it sleeps again,
    // beside the new session's.
    ASSERT_TRUE(h.asleep(2));
    EXPECT_EQ(h.phase(), LockPhase::arming);
    EXPECT_EQ(get_state(h.state()).error, std::nullopt);
    end_lock(app, std::nullopt);
    h.settle();
}

// The after-glow ends while the loop is busy beginning a new session: the new session's
// arming islands stay.
TEST(LockSession, ASessionThatBeginsAsTheAfterGlowEndsKeepsItsIslands) {
    Harness h;
    const runtime::App app = h.app();
    ASSERT_TRUE(begin_lock(app, std::nullopt, 0, {}, false).ok());
    ASSERT_TRUE(h.tick());
    ASSERT_TRUE(wait_until([&] { return h.phase() == LockPhase::locked; }));
    end_lock(app, std::nullopt);
    ASSERT_TRUE(h.asleep(2));  // the timer, and the after-glow due in 2 s
    ASSERT_TRUE(h.clock().run_for(1800ms));
    std::atomic<bool> begun{false};
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    ASSERT_TRUE(app.run_on_main_thread([&, held] {
        held.wait();
        begun = begin_lock(app, std::nullopt, 10'000, {}, false).ok();
    }));
    // The after-glow ends while the loop is held, and asks it to hide the islands.
    h.clock().advance(200ms);
    ASSERT_TRUE(h.rt().wait_for_loop_backlog(1));
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return begun.load(); }));
    ASSERT_TRUE(h.clock().wait_until_settled());  // the after-glow is done
    ASSERT_TRUE(app.run_on_main_thread_sync([] {}).ok());
    EXPECT_EQ(h.phase(), LockPhase::arming);
    EXPECT_EQ(h.labels_with("island-"), (std::vector<std::string>{"island-0", "island-1"}));
    end_lock(app, std::nullopt);
    h.settle();
}

// A session begins on the loop (start_lock, a tray lock) after an ending one has changed
// the record but before it hid its islands: the new session's arming islands stay,
// whether the old one was cancelled or ended with an error.
class BeginBeforeTheEndHides : public ::testing::TestWithParam<std::optional<std::string>> {};

TEST_P(BeginBeforeTheEndHides, TheNewSessionKeepsItsIslands) {
    Harness h;
    const runtime::App app = h.app();
    ASSERT_TRUE(begin_lock(app, 60, 10'000, {}, false).ok());
    ASSERT_EQ(h.labels_with("island-").size(), 2u);
    std::atomic<bool> begun{false};
    // Holds the loop until the end has changed the record, so the end's hide comes after.
    ASSERT_TRUE(app.run_on_main_thread([&] {
        wait_until([&] { return h.phase() == LockPhase::idle; });
        begun = begin_lock(app, 60, 10'000, {}, false).ok();
    }));
    end_lock(app, GetParam());
    ASSERT_TRUE(begun.load());
    ASSERT_TRUE(app.run_on_main_thread_sync([] {}).ok());
    EXPECT_EQ(h.phase(), LockPhase::arming);
    EXPECT_EQ(h.labels_with("island-"), (std::vector<std::string>{"island-0", "island-1"}));
    end_lock(app, std::nullopt);
    h.settle();
}

INSTANTIATE_TEST_SUITE_P(Ends, BeginBeforeTheEndHides,
                         ::testing::Values(std::nullopt, std::optional<std::string>("Couldn't lock the keyboard: x")),
                         [](const auto& info) { return info.param ? "WithAnError" : "Cancelled"; });


// ---- the pages after a lock --------------------------------------------------------

// The renewals the runtime carried out so far, once the loop has handled everything asked
// of it.
std::vector<runtime::headless::Call> renewals(Harness& h) {
    h.rt().drain();
    return h.rt().calls(runtime::headless::Op::pages_renewed);
}

// How a lock is started and ended, how many of its pages close, and after how many such
// locks sixteen pages have closed.
struct LockRoad {
    const char* name;
    bool from_panel;  // the panel shows, fading out as the lock begins
    bool covered;
    bool cancelled;  // ended while arming
    std::size_t pages;
    std::size_t renewing_lock;
};

class PageRenewal : public ::testing::TestWithParam<LockRoad> {
protected:
    // One lock along the road; returns once every window of it has gone and everything its
    // end asked of the runtime is done.
    void run_lock(Harness& h) {
        const LockRoad& road = GetParam();
        const runtime::App app = h.app();
        if (road.from_panel) {
            show_panel(app);
            ASSERT_TRUE(h.rt().window("main")->visible);
        }
        ASSERT_TRUE(begin_lock(app, 60, 0, {}, road.covered).ok());
        ASSERT_TRUE(h.asleep(road.from_panel ? 2 : 1));  // the timer, and the panel's fade
        if (road.cancelled) {
            end_lock(app, std::nullopt);  // Cancel, or a click on an arming island
        } else {
            ASSERT_TRUE(h.clock().run_for(200ms));  // the fade ends, then the lock engages
            ASSERT_TRUE(wait_until([&] { return h.phase() == LockPhase::locked; }));
            unlock(app);
            ASSERT_TRUE(wait_until([&] { return h.phase() == LockPhase::idle; }));
            ASSERT_TRUE(h.asleep(2));  // the timer and the after-glow
        }
        ASSERT_TRUE(h.clock().run_for(3s));
        ASSERT_TRUE(wait_until([&] { return h.labels_with("island-").empty() && h.labels_with("overlay-").empty(); }));
        EXPECT_FALSE(h.rt().window("main")->visible);
        h.rt().drain();
    }
};

TEST_P(PageRenewal, OnceALocksWindowsHaveGoneAndSixteenPagesHaveClosed) {
    const LockRoad& road = GetParam();
    Harness h;
    for (std::size_t lock = 1; lock <= 2 * road.renewing_lock; ++lock) {
        run_lock(h);
        if (HasFatalFailure()) return;
        const auto done = renewals(h);
        ASSERT_EQ(done.size(), lock / road.renewing_lock) << "after lock " << lock;
        if (lock % road.renewing_lock != 0) continue;
        // Only the hidden panel loads again: none of the lock's windows is open any more.
        EXPECT_EQ(done.back().detail["pages"], runtime::Json::array({"main"}));
        EXPECT_EQ(done.back().detail["closed_pages"], road.pages * road.renewing_lock) << "after lock " << lock;
        // The panel's page loads again meanwhile; the last time, the test looks at that below.
        if (lock < 2 * road.renewing_lock) {
            ASSERT_TRUE(h.rt().load_page("main", runtime::PageLoadKind::finished).ok());
        }
    }
    for (const auto& asked : h.rt().calls(runtime::headless::Op::renew_pages))
        EXPECT_EQ(asked.detail["closed_pages"], 16);
    // The panel's page, loaded again, opens the panel once it has loaded and not before.
    ASSERT_TRUE(h.rt().window("main")->loading_again);
    show_panel(h.app());
    EXPECT_FALSE(h.rt().window("main")->visible);
    ASSERT_TRUE(h.rt().load_page("main", runtime::PageLoadKind::finished).ok());
    EXPECT_TRUE(h.rt().window("main")->visible);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, PageRenewal,
    ::testing::Values(LockRoad{"TrayIslands", false, false, false, 2, 8}, LockRoad{"TrayCovered", false, true, false, 6, 3},
                      LockRoad{"TrayCancelled", false, false, true, 2, 8}, LockRoad{"PanelIslands", true, false, false, 2, 8},
                      LockRoad{"PanelCovered", true, true, false, 6, 3}, LockRoad{"PanelCancelled", true, false, true, 2, 8}),
    [](const auto& info) { return std::string(info.param.name); });

// Two ends of one lock (its time runs out as the chord comes, the hold button as an unlock
// under way): the first takes the lock's handle and waits for the hook thread while the
// second, with no handle to wait for, goes straight on. Their steps on the loop then run
// back to back, in either order. The islands go once the after-glow is over, and the
// renewal that the lock's end made due is carried out.
class TwoEndsOfOneLock : public ::testing::TestWithParam<bool> {};

TEST_P(TwoEndsOfOneLock, LeaveNoIslandAndLetThePagesRenew) {
    const bool second_step_first = GetParam();
    Harness h;
    const runtime::App app = h.app();
    // Seven locks with the islands on two monitors close fourteen pages; the eighth's two
    // islands make the renewal due.
    for (int lock = 1; lock <= 7; ++lock) {
        ASSERT_TRUE(begin_lock(app, 60, 0, {}, false).ok());
        ASSERT_TRUE(h.tick());
        ASSERT_TRUE(wait_until([&] { return h.phase() == LockPhase::locked; }));
        end_lock(app, std::nullopt);
        ASSERT_TRUE(h.asleep(2));  // the timer and the after-glow
        ASSERT_TRUE(h.clock().run_for(3s));
        ASSERT_TRUE(wait_until([&] { return h.labels_with("island-").empty(); }));
    }
    ASSERT_TRUE(renewals(h).empty());

    ASSERT_TRUE(begin_lock(app, 60, 0, {}, false).ok());
    ASSERT_TRUE(h.tick());
    ASSERT_TRUE(wait_until([&] { return h.phase() == LockPhase::locked; }));
    keylock::sim::hold_quit();
    std::thread first([app] { end_lock(app, std::nullopt); });
    // The first end has changed the record and the tray; it now waits for the hook thread.
    ASSERT_TRUE(wait_until([&] { return h.tray_tooltip_now() == tray_tooltip(LockPhase::idle); }));

    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    std::atomic<bool> holding{false};
    ASSERT_TRUE(app.run_on_main_thread([held, &holding] {
        holding = true;
        held.wait();
    }));
    ASSERT_TRUE(wait_until([&] { return holding.load(); }));  // so the backlog counts only the ends' steps
    std::thread second;
    if (second_step_first) {
        second = std::thread([app] { end_lock(app, std::nullopt); });
        ASSERT_TRUE(h.rt().wait_for_loop_backlog(1));
        keylock::sim::release_quit();
        ASSERT_TRUE(h.rt().wait_for_loop_backlog(2));
    } else {
        keylock::sim::release_quit();
        ASSERT_TRUE(h.rt().wait_for_loop_backlog(1));
        second = std::thread([app] { end_lock(app, std::nullopt); });
        ASSERT_TRUE(h.rt().wait_for_loop_backlog(2));
    }
    release.set_value();
    first.join();
    second.join();

    // Past any after-glow either end may have begun.
    ASSERT_TRUE(h.clock().run_for(3s));
    ASSERT_TRUE(h.clock().wait_until_settled());
    ASSERT_TRUE(app.run_on_main_thread_sync([] {}).ok());
    EXPECT_EQ(h.labels_with("island-"), std::vector<std::string>{});
    EXPECT_EQ(renewals(h).size(), 1u);
    EXPECT_EQ(keylock::sim::installed_hooks(), 0);
}

INSTANTIATE_TEST_SUITE_P(Orders, TwoEndsOfOneLock, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SecondEndsStepFirst" : "FirstEndsStepFirst"; });

// A renewal is never seen: one that comes due while the panel shows waits until it has
// hidden. And an update that waits to be installed does not hold it back: its card comes
// back to the panel's page as the page listens again.
TEST(PageRenewalWaits, ForThePanelToHideAndNotForAWaitingUpdate) {
    struct EmptySlotAfter {
        ~EmptySlotAfter() {
            std::lock_guard lock(PENDING_UPDATE.mutex);
            PENDING_UPDATE.update.reset();
        }
    } empty_after;
    {
        std::lock_guard lock(PENDING_UPDATE.mutex);
        PENDING_UPDATE.update = updater::FoundUpdate{*runtime::parse_semver("1.1.5"), *runtime::parse_semver("1.1.0"),
                                                     std::nullopt, {"https://example.com/q.exe", "c2ln"}, {}};
    }
    Harness h;
    const runtime::App app = h.app();
    for (int lock = 1; lock <= 8; ++lock) {
        ASSERT_TRUE(begin_lock(app, 60, 5'000, {}, false).ok());
        // The user opens the panel while the last lock still arms; it stays open.
        if (lock == 8) show_panel(app);
        end_lock(app, std::nullopt);
        ASSERT_TRUE(wait_until([&] { return h.labels_with("island-").empty(); }));
        h.settle();
    }
    EXPECT_TRUE(renewals(h).empty()) << "renewed while the panel showed";
    hide_panel(app);
    ASSERT_TRUE(h.asleep(1));
    ASSERT_TRUE(h.clock().run_for(150ms));
    ASSERT_TRUE(wait_until([&] { return !h.rt().window("main")->visible; }));
    EXPECT_EQ(renewals(h).size(), 1u);
}

}  // namespace
}  // namespace qk::app
