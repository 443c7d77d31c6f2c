#pragma once
// The one piece of state that the session, the windows, the commands and the update
// checker share: a mutex around the session record. It is held only to read or change
// the record and to emit "lock-state"; never while waiting for the event-loop thread,
// while a window is built, shown, placed or closed, while the tray changes, or while
// the keyboard hook starts or stops.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keylock/hook.h"
#include "runtime/app.hpp"
#include "runtime/clock.hpp"
#include "runtime/json.hpp"
#include "runtime/tray.hpp"

namespace qk::app {

// Instants of the session are monotonic and read through the clock seam (runtime::now()),
// so a test can move the session's time itself.
using TimePoint = runtime::TimePoint;
using Duration = runtime::SteadyClock::duration;

enum class LockPhase : std::uint8_t { idle = 0, arming = 1, locked = 2 };

// "idle", "arming", "locked".
std::string_view lock_phase_text(LockPhase phase);

// What the panel last sent with set_prefs; quick locks from the tray take the device
// ids and the cover-screen flag from here.
struct LockPrefs {
    std::optional<std::uint64_t> duration_secs;
    std::vector<std::string> device_ids;
    bool cover_screen = false;
};

struct SessionRecord {
    // The running keyboard lock; present only while locked.
    std::optional<keylock::KeylockHandle> handle;
    LockPrefs prefs;
    // Of the current or last session; handed to the engine when the lock engages.
    std::vector<std::string> device_ids;
    // Why the last session ended badly; cleared when a session begins or on unlock.
    std::optional<std::string> error;
    // Why automatic detection is unavailable; never sent to the pages.
    std::optional<std::string> auto_detect_reason;
    // Present exactly while arming.
    std::optional<TimePoint> arming_deadline;
    // Present only while locked.
    std::optional<TimePoint> locked_since;
    // Whole seconds, at most 600; none for a lock without a timer.
    std::optional<std::chrono::seconds> duration;
    // Increased when a session begins and when one ends; the session's threads stop
    // once it no longer holds the value they started with.
    std::uint64_t generation = 0;
    std::uint64_t keys_ignored = 0;
    bool cover_screen = false;
    bool auto_detect_enabled = false;
    bool auto_detect_running = false;
    LockPhase phase = LockPhase::idle;
    // The phase whose image and tooltip the tray shows (or is about to).
    LockPhase tray_phase = LockPhase::idle;
};

struct AppState {
    std::mutex mutex;
    SessionRecord record;
};

// What the pages see of the session. Times in whole milliseconds.
struct LockState {
    LockPhase phase = LockPhase::idle;
    std::optional<std::uint64_t> arming_ms_left;
    std::optional<std::uint64_t> remaining_ms;
    std::optional<std::uint64_t> total_ms;
    std::uint64_t keys_ignored = 0;
    std::optional<std::string> error;
    bool operator==(const LockState&) const = default;
};

// Compact text, keys in the pages' order, every key present (null when absent):
// {"phase":"arming","armingMsLeft":2999,"remainingMs":null,"totalMs":60000,"keysIgnored":0,"error":null}
std::string lock_state_json(const LockState& state);
// The same record as a payload or reply value.
runtime::Json lock_state_value(const LockState& state);

// The caller holds the AppState lock. `now` is read once by the overload without it.
LockState lock_snapshot(const SessionRecord& record, TimePoint now);
LockState lock_snapshot(const SessionRecord& record);

// With the AppState lock held: emits "lock-state" to every window and records the phase
// the tray is to show. Returns that phase when the tray must change; the caller passes
// it to apply_tray_phase after releasing the lock.
std::optional<LockPhase> broadcast_lock_state(const runtime::App& app, SessionRecord& record);

// With no lock held: sets the image and tooltip of the tray icon "main", and lets its menu
// take the keyboard only while idle. Changes decided on different threads may arrive here
// in any order; the tray always ends up showing the newest recorded phase.
void apply_tray_phase(const runtime::App& app, LockPhase phase);

// The decoded active (arming, locked) or idle tray image, 64 x 64 RGBA.
runtime::Image tray_icon_image(bool active);
// The tray tooltip of a phase.
std::string_view tray_tooltip(LockPhase phase);

// Bodies of the commands "get_state" and "set_prefs", and the idle test of the island
// preview. Each holds the lock only for its read or write.
LockState get_state(AppState& state);
void set_prefs(AppState& state, std::vector<std::string> device_ids, bool cover_screen,
               std::optional<std::uint64_t> duration_secs);
bool is_idle(AppState& state);

}  // namespace qk::app
