// The session record as the pages see it, and the tray per phase.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <set>
#include <thread>

#include "harness.h"
#include "lib/app_state.h"

namespace qk::app {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::wait_until;

// Fixed base time for every snapshot case; each case sets its record relative to it and reads it
// `at` later.
const TimePoint T0 = TimePoint(1000h);

// One table row: `set` fills a default SessionRecord, the snapshot is taken at T0 + `at`, and
// `json` is the exact expected text, key order included.
struct SnapshotCase {
    const char* name;
    std::function<void(SessionRecord&)> set;
    Duration at;  // now = T0 + at
    const char* json;
};

// Test listings show the case by its name rather than its bytes.
void PrintTo(const SnapshotCase& c, std::ostream* os) { *os << c.name; }

class LockSnapshotTable : public ::testing::TestWithParam<SnapshotCase> {};

// Compares text, not parsed JSON, so key order, null spelling and escaping all count.
TEST_P(LockSnapshotTable, WritesTheExactText) {
    SessionRecord record;
    GetParam().set(record);
    EXPECT_EQ(lock_state_json(lock_snapshot(record, T0 + GetParam().at)), GetParam().json);
}

// The last argument names each instance after the case's `name` field.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockSnapshotTable,
    ::testing::Values(
        SnapshotCase{"StartUp", [](SessionRecord&) {}, 0s,
                     R"({"phase":"idle","armingMsLeft":null,"remainingMs":null,"totalMs":null,"keysIgnored":0,"error":null})"},
        SnapshotCase{"ArmingTruncatesToWholeMilliseconds",
                     [](SessionRecord& r) {
                         // Deadline T0 + 3 s read at T0 + 100 µs leaves 2999.9 ms, which is
                         // truncated to 2999, not rounded to 3000. totalMs shows the 60 s duration
                         // even while arming.
                         r.phase = LockPhase::arming;
                         r.arming_deadline = T0 + 3s;
                         r.duration = 60s;
                     },
                     100us,  // 2.9999 s left
                     R"({"phase":"arming","armingMsLeft":2999,"remainingMs":null,"totalMs":60000,"keysIgnored":0,"error":null})"},
        SnapshotCase{"ArmingDeadlinePassedIsZero",
                     [](SessionRecord& r) {
                         // Read 1.5 s after its deadline, the count stops at 0 instead of going
                         // negative; with no duration, totalMs stays null.
                         r.phase = LockPhase::arming;
                         r.arming_deadline = T0;
                     },
                     1500ms,
                     R"({"phase":"arming","armingMsLeft":0,"remainingMs":null,"totalMs":null,"keysIgnored":0,"error":null})"},
        SnapshotCase{"LockedCountsDown",
                     [](SessionRecord& r) {
                         // 1.000999999 s elapsed of 120 s leaves 118999.000001 ms, truncated to
                         // 118999. Dropping the sub-millisecond part of the elapsed time first
                         // would give 119000. The keys count passes straight through.
                         r.phase = LockPhase::locked;
                         r.locked_since = T0;
                         r.duration = 120s;
                         r.keys_ignored = 7;
                     },
                     1000ms + 999'999ns,
                     R"({"phase":"locked","armingMsLeft":null,"remainingMs":118999,"totalMs":120000,"keysIgnored":7,"error":null})"},
        SnapshotCase{"LockedTimeUpIsZero",
                     [](SessionRecord& r) {
                         // 31 s elapsed of a 30 s lock gives 0, not a negative remainder.
                         r.phase = LockPhase::locked;
                         r.locked_since = T0;
                         r.duration = 30s;
                     },
                     31s,
                     R"({"phase":"locked","armingMsLeft":null,"remainingMs":0,"totalMs":30000,"keysIgnored":0,"error":null})"},
        SnapshotCase{"LockedSinceInTheFutureCountsAsNoTimeElapsed",
                     [](SessionRecord& r) {
                         // A start later than now is treated as zero elapsed, so the whole 30000
                         // ms remains.
                         r.phase = LockPhase::locked;
                         r.locked_since = T0 + 5s;
                         r.duration = 30s;
                     },
                     0s,
                     R"({"phase":"locked","armingMsLeft":null,"remainingMs":30000,"totalMs":30000,"keysIgnored":0,"error":null})"},
        SnapshotCase{"LockWithoutTimerHasNoTimes",
                     [](SessionRecord& r) {
                         // Without a duration, locked reports neither remainingMs nor totalMs,
                         // however long it has run.
                         r.phase = LockPhase::locked;
                         r.locked_since = T0;
                     },
                     5s,
                     R"({"phase":"locked","armingMsLeft":null,"remainingMs":null,"totalMs":null,"keysIgnored":0,"error":null})"},
        SnapshotCase{"IdleAfterTimedSessionKeepsTotalAndKeys",
                     [](SessionRecord& r) {
                         // Idle still reports the last duration and keys count, so a finished
                         // session's totals stay visible.
                         r.duration = 300s;
                         r.keys_ignored = 42;
                     },
                     0s,
                     R"({"phase":"idle","armingMsLeft":null,"remainingMs":null,"totalMs":300000,"keysIgnored":42,"error":null})"},
        SnapshotCase{"ErrorTextIsEscaped",
                     [](SessionRecord& r) { r.error = "Couldn't lock the keyboard: \"x\"\n"; },
                     0s,
                     R"({"phase":"idle","armingMsLeft":null,"remainingMs":null,"totalMs":null,"keysIgnored":0,"error":"Couldn't lock the keyboard: \"x\"\n"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// LockState fields in order: phase, armingMsLeft, remainingMs, totalMs, keysIgnored, error. The
// value form must equal the parsed text, and an empty optional must come out as JSON null, not as
// a missing key.
TEST(LockStateValue, CarriesTheSameRecordAsTheText) {
    LockState state{LockPhase::locked, std::nullopt, 1500, 60000, 3, std::nullopt};
    EXPECT_EQ(lock_state_value(state), runtime::Json::parse(lock_state_json(state)));
    EXPECT_TRUE(lock_state_value(state)["armingMsLeft"].is_null());
}

// A fresh AppState reads as the same idle text as a default record.
TEST(LockStateCommands, StartUpStateAndPrefs) {
    AppState state;
    EXPECT_EQ(lock_state_json(get_state(state)),
              R"({"phase":"idle","armingMsLeft":null,"remainingMs":null,"totalMs":null,"keysIgnored":0,"error":null})");
    EXPECT_TRUE(is_idle(state));

    // The second set_prefs replaces every field of the first: the devices become empty and the
    // duration becomes unset rather than keeping 120.
    set_prefs(state, {"all"}, true, 120);
    set_prefs(state, {}, true, std::nullopt);
    EXPECT_TRUE(state.record.prefs.device_ids.empty());
    EXPECT_TRUE(state.record.prefs.cover_screen);
    EXPECT_EQ(state.record.prefs.duration_secs, std::nullopt);

    // is_idle looks only at the phase; arming is enough to make it false.
    state.record.phase = LockPhase::arming;
    EXPECT_FALSE(is_idle(state));
}

// Both images are 64×64 RGBA, so the buffer holds 64·64·4 bytes.
TEST(TrayImages, AreTheTwoDecodedKeyboards) {
    const runtime::Image idle = tray_icon_image(false);
    const runtime::Image active = tray_icon_image(true);
    for (const runtime::Image* image : {&idle, &active}) {
        ASSERT_EQ(image->width, 64u);
        ASSERT_EQ(image->height, 64u);
        ASSERT_EQ(image->rgba.size(), 64u * 64u * 4u);
        // Outlines on a transparent background: the corners are clear, and there is ink.
        EXPECT_EQ(image->rgba[3], 0);
        EXPECT_EQ(image->rgba[(64 * 64 - 1) * 4 + 3], 0);
    }
    // Every fully opaque pixel has the image's colour: #F08A5D idle, #E8C14A active.
    const auto colours = [](const runtime::Image& image) {
        // Only pixels with alpha 255 are counted, so anti-aliased edge pixels with other colours
        // do not break the one-colour check.
        std::set<std::array<int, 3>> seen;
        for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
            if (image.rgba[i + 3] == 255) seen.insert({image.rgba[i], image.rgba[i + 1], image.rgba[i + 2]});
        }
        return seen;
    };
    EXPECT_EQ(colours(idle), (std::set<std::array<int, 3>>{{0xF0, 0x8A, 0x5D}}));
    EXPECT_EQ(colours(active), (std::set<std::array<int, 3>>{{0xE8, 0xC1, 0x4A}}));
    EXPECT_NE(idle, active);
}

TEST(TrayTable, TooltipPerPhase) {
    EXPECT_EQ(tray_tooltip(LockPhase::idle), "Quellkey: keyboard unlocked");
    EXPECT_EQ(tray_tooltip(LockPhase::arming), "Quellkey: locking\xE2\x80\xA6");
    EXPECT_EQ(tray_tooltip(LockPhase::locked), "Quellkey: keyboard locked");
}

// The mutex is held for the whole test, as broadcast_lock_state expects the caller to hold it. It
// emits on every call but returns a phase only when it differs from the record's tray_phase, which
// it then updates.
TEST(BroadcastLockState, EmitsAlwaysAndChangesTheTrayOnlyOnANewPhase) {
    Harness h;
    auto& record = h.record_unlocked();
    std::lock_guard lock(h.state().mutex);

    // A fresh record's tray_phase is already idle, so nothing is due, yet this call still emits.
    EXPECT_EQ(broadcast_lock_state(h.app(), record), std::nullopt);  // idle at start: nothing due
    record.phase = LockPhase::arming;
    EXPECT_EQ(broadcast_lock_state(h.app(), record), LockPhase::arming);
    EXPECT_EQ(record.tray_phase, LockPhase::arming);
    // Same phase again: an emission but no tray change.
    EXPECT_EQ(broadcast_lock_state(h.app(), record), std::nullopt);
    record.phase = LockPhase::locked;
    EXPECT_EQ(broadcast_lock_state(h.app(), record), LockPhase::locked);

    const auto sent = h.payloads("lock-state");
    // Four calls, four emissions, including the two that changed nothing on the tray.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["phase"], "idle");
    EXPECT_EQ(sent[3]["phase"], "locked");
    // What reaches the pages is the exact text, keys in the record's order.
    EXPECT_EQ(sent[0].dump(),
              R"({"phase":"idle","armingMsLeft":null,"remainingMs":null,"totalMs":null,"keysIgnored":0,"error":null})");
}

// tray_phase is set first because apply_tray_phase acts only on the phase the record currently
// holds.
TEST(ApplyTrayPhase, ShowsImageAndTooltipOfThePhase) {
    Harness h;
    {
        std::lock_guard lock(h.state().mutex);
        h.record_unlocked().tray_phase = LockPhase::arming;
    }
    apply_tray_phase(h.app(), LockPhase::arming);
    EXPECT_EQ(h.tray_tooltip_now(), "Quellkey: locking\xE2\x80\xA6");
    EXPECT_EQ(h.tray_image_now(), tray_icon_image(true));
}

// The menu gives the keyboard up from the moment a lock arms (the lock takes it when it
// engages) and takes it again once the lock has ended.
TEST(ApplyTrayPhase, TheMenuMayTakeTheKeyboardOnlyWhileIdle) {
    // Each step records the phase before applying it, so no step is dropped as stale.
    Harness h;
    for (const auto& [phase, keyboard] : {std::pair{LockPhase::arming, false}, std::pair{LockPhase::locked, false},
                                          std::pair{LockPhase::idle, true}, std::pair{LockPhase::arming, false}}) {
        {
            std::lock_guard lock(h.state().mutex);
            h.record_unlocked().tray_phase = phase;
        }
        apply_tray_phase(h.app(), phase);
        // Tray changes go through the loop; drain applies them before the flag is read.
        h.rt().drain();
        EXPECT_EQ(h.rt().tray("main")->menu_keyboard, keyboard) << lock_phase_text(phase);
    }
}

// The late arming no longer matches the record's tray_phase (idle), so it is ignored and the idle
// tray stays.
TEST(ApplyTrayPhase, NewestPhaseWinsWhenChangesArriveOutOfOrder) {
    Harness h;
    // Decided: arming, then idle. Applied: idle first, then (late) arming.
    {
        std::lock_guard lock(h.state().mutex);
        h.record_unlocked().tray_phase = LockPhase::idle;
    }
    apply_tray_phase(h.app(), LockPhase::idle);
    apply_tray_phase(h.app(), LockPhase::arming);
    EXPECT_EQ(h.tray_tooltip_now(), "Quellkey: keyboard unlocked");
    EXPECT_EQ(h.tray_image_now(), tray_icon_image(false));
}

// Each thread sets the phase and broadcasts under the lock, then applies outside it, as the
// session code does. Twenty rounds vary the interleaving, and the tray must end on whatever
// tray_phase the record holds last.
TEST(ApplyTrayPhase, RacingThreadsEndOnTheNewestPhase) {
    Harness h;
    const runtime::App app = h.app();
    const LockPhase phases[] = {LockPhase::arming, LockPhase::locked, LockPhase::idle};
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> threads;
        for (LockPhase phase : phases) {
            threads.emplace_back([&, phase] {
                std::optional<LockPhase> due;
                {
                    std::lock_guard lock(h.state().mutex);
                    h.record_unlocked().phase = phase;
                    due = broadcast_lock_state(app, h.record_unlocked());
                }
                if (due) apply_tray_phase(app, *due);
            });
        }
        for (auto& t : threads) t.join();
        // Read under the mutex once all threads have joined, so it is the final recorded phase.
        LockPhase newest;
        {
            std::lock_guard lock(h.state().mutex);
            newest = h.record_unlocked().tray_phase;
        }
        ASSERT_EQ(h.tray_tooltip_now(), tray_tooltip(newest)) << "round " << round;
    }
}

// A default builder with no setup creates no tray.
TEST(ApplyTrayPhase, WithoutTrayDoesNothing) {
    // A runtime without the icon "main": the change is dropped quietly.
    auto bare = runtime::headless::Headless::start({}, testing::test_configuration());
    // AppState is registered so apply_tray_phase can reach the record; its absence is not what is
    // tested.
    bare->app().manage(std::make_shared<AppState>());
    apply_tray_phase(bare->app(), LockPhase::locked);
    // No icon call was made at all, so the missing tray was skipped rather than reported as a
    // failed call.
    EXPECT_TRUE(bare->calls(runtime::headless::Op::set_tray_icon).empty());
}

}  // namespace
}  // namespace qk::app
