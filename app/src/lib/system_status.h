#pragma once
// What the pages know of the machine (permissions, keyboard helper, keyboards) and the
// "system-watcher" thread that rescans it while no lock runs.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "keylock/platform.h"
#include "runtime/app.hpp"
#include "runtime/clock.hpp"
#include "runtime/json.hpp"

namespace qk::app {

// The operating system the pages are told about. The pages' texts and choices are those
// of the program's original platform, whose answers this back end gives.
inline constexpr std::string_view PLATFORM_TEXT = "windows";

struct PermissionStatus {
    std::string platform;
    keylock::GrantState accessibility = keylock::GrantState::NotNeeded;
    keylock::GrantState input_monitoring = keylock::GrantState::NotNeeded;
    keylock::GrantState input_devices = keylock::GrantState::NotNeeded;
    keylock::HelperState helper = keylock::HelperState::NotNeeded;
    std::optional<std::string> secure_input_holder;
    bool all_granted = false;
    bool operator==(const PermissionStatus&) const = default;
};

struct SystemSnapshot {
    PermissionStatus permissions;
    std::vector<keylock::Keyboard> keyboards;  // in the engine's order
    bool operator==(const SystemSnapshot&) const = default;
};

// Compact JSON text, keys in the pages' order.
std::string permission_status_json(const PermissionStatus& status);
std::string keyboards_json(const std::vector<keylock::Keyboard>& keyboards);
std::string system_snapshot_json(const SystemSnapshot& snapshot);
// The same records as payloads or reply values.
runtime::Json permission_status_value(const PermissionStatus& status);
runtime::Json keyboards_value(const std::vector<keylock::Keyboard>& keyboards);
runtime::Json system_snapshot_value(const SystemSnapshot& snapshot);

// Raised to ask the watcher for a thorough scan on its next idle tick; only the watcher
// takes it back.
extern std::atomic<bool> SYSTEM_REFRESH_REQUESTED;

// A thorough and a quick scan give the same answers here.
SystemSnapshot build_system_snapshot(bool thorough);

// Sends "system-changed" when the snapshot's text differs from the last one sent.
void emit_system_changed(const runtime::App& app, const SystemSnapshot& snapshot);

inline constexpr std::chrono::milliseconds SYSTEM_WATCHER_TICK{250};

// The watcher's own memory: when it last scanned, and last scanned thoroughly.
struct WatcherClock {
    std::optional<runtime::TimePoint> last_scan;
    std::optional<runtime::TimePoint> last_thorough;
};

// The clock of a watcher that has just started: both scans due (the first idle tick is
// a thorough one).
WatcherClock fresh_watcher_clock(runtime::TimePoint now);

// One tick after its 250 ms sleep, at `now`: nothing while a lock arms or runs; else a
// scan when one is due, the automatic-detection step and "system-changed".
void system_watcher_tick(const runtime::App& app, WatcherClock& clock, runtime::TimePoint now);

// Applies the detection switch once, then ticks for ever.
[[noreturn]] void system_watcher_loop(runtime::App app);

// Starts the detached "system-watcher" thread.
void start_system_watcher(const runtime::App& app);

}  // namespace qk::app
