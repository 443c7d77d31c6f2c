/*
 * Builds the pages' view of the machine from the keylock platform status, writes it as JSON with a
 * fixed key order, and sends "system-changed" only when that text differs from the last one sent.
 * The watcher thread ticks every 250 ms but does nothing while a lock arms or runs; when idle it
 * does a quick scan at most every 2 s and a thorough one every 6 s or on request. Each scan also
 * runs the detection step and sends "auto-detect" when its state changed. The refresh flag and the
 * last sent text are shared with the command bodies.
 */
#include "lib/system_status.h"

#include <mutex>

#include "base/caught.hpp"
#include "lib/app_state.h"
#include "lib/auto_detect.h"
#include "lib/fatal.h"
#include "runtime/clock.hpp"

namespace qk::app {

// Raised by the helper commands; exchanged back to false by the watcher tick alone.
std::atomic<bool> SYSTEM_REFRESH_REQUESTED{false};

namespace {

using nlohmann::ordered_json;

// The text of the last snapshot sent, held across the sending so that two senders can
// never send in the opposite order to the one in which they stored their text.
struct LastSystemJson {
    std::mutex mutex;
    std::string text;
};
// Never destroyed: the watcher thread is never joined and may still tick while the
// process ends.
LastSystemJson& LAST_SYSTEM_JSON = *new LastSystemJson;

// ordered_json keeps insertion order, so the keys appear in the order they are set here; a missing
// secure-input holder is written as null.
ordered_json ordered(const PermissionStatus& status) {
    ordered_json out = ordered_json::object();
    out["platform"] = status.platform;
    out["accessibility"] = keylock::grant_state_text(status.accessibility);
    out["inputMonitoring"] = keylock::grant_state_text(status.input_monitoring);
    out["inputDevices"] = keylock::grant_state_text(status.input_devices);
    out["helper"] = keylock::helper_state_text(status.helper);
    out["secureInputHolder"] =
        status.secure_input_holder ? ordered_json(*status.secure_input_holder) : ordered_json(nullptr);
    out["allGranted"] = status.all_granted;
    return out;
}

ordered_json ordered(const std::vector<keylock::Keyboard>& keyboards) {
    ordered_json out = ordered_json::array();
    for (const keylock::Keyboard& keyboard : keyboards) {
        ordered_json entry = ordered_json::object();
        entry["id"] = keyboard.id;
        entry["name"] = keyboard.name;
        entry["kind"] = keyboard.kind;
        out.push_back(std::move(entry));
    }
    return out;
}

ordered_json ordered(const SystemSnapshot& snapshot) {
    ordered_json out = ordered_json::object();
    out["permissions"] = ordered(snapshot.permissions);
    out["keyboards"] = ordered(snapshot.keyboards);
    return out;
}

// Writing these records fails only on a name from the system that is not UTF-8; the
// text is then taken as empty.
std::string text_of(const ordered_json& value) {
    try {
        return value.dump();
    } catch (...) {
        base::report_caught("writing the system status");
        return {};
    }
}

// Truncates toward zero: 5.9 s counts as 5.
long long whole_seconds(runtime::SteadyClock::duration span) {
    return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

}  // namespace

std::string permission_status_json(const PermissionStatus& status) { return text_of(ordered(status)); }
std::string keyboards_json(const std::vector<keylock::Keyboard>& keyboards) { return text_of(ordered(keyboards)); }
std::string system_snapshot_json(const SystemSnapshot& snapshot) { return text_of(ordered(snapshot)); }
runtime::Json permission_status_value(const PermissionStatus& status) { return runtime::Json(ordered(status)); }
runtime::Json keyboards_value(const std::vector<keylock::Keyboard>& keyboards) {
    return runtime::Json(ordered(keyboards));
}
runtime::Json system_snapshot_value(const SystemSnapshot& snapshot) { return runtime::Json(ordered(snapshot)); }

// Thorough or quick, the same single platform query is made.
SystemSnapshot build_system_snapshot(bool /*thorough: no slower, deeper scan exists here*/) {
    keylock::KeylockStatus status = keylock::platform_status();
    SystemSnapshot snapshot;
    PermissionStatus& permissions = snapshot.permissions;
    permissions.platform = std::string(PLATFORM_TEXT);
    permissions.accessibility = status.accessibility;
    permissions.input_monitoring = status.inputMonitoring;
    permissions.input_devices = status.inputDevices;
    permissions.helper = status.helper;
    // True only when the permissions are ready and, unless the helper is Ready, no secure-input
    // holder is reported; set before the holder is moved out below.
    permissions.all_granted =
        keylock::permissions_ready(status.accessibility, status.inputMonitoring, status.inputDevices, status.helper) &&
        (status.helper == keylock::HelperState::Ready || !status.secureInputHolder);
    permissions.secure_input_holder = std::move(status.secureInputHolder);
    snapshot.keyboards = keylock::keyboard_records(std::move(status.keyboards));
    return snapshot;
}

// The text is built outside the lock; only the compare, store and send run under it.
void emit_system_changed(const runtime::App& app, const SystemSnapshot& snapshot) {
    std::string text = system_snapshot_json(snapshot);
    std::lock_guard lock(LAST_SYSTEM_JSON.mutex);
    // Equal text: nothing is sent and the stored text stays as it was.
    if (text == LAST_SYSTEM_JSON.text) return;
    LAST_SYSTEM_JSON.text = std::move(text);
    // Emission never waits for the event loop, so it may happen under this lock.
    base::ignore_result(app.emit("system-changed", system_snapshot_value(snapshot)),
                        "fails only once the loop has ended: no page is left");
}

// A first tick at now + 250 ms sees 6.25 s, that is 6 whole seconds, since the last thorough scan,
// which is more than 5, so it scans thoroughly.
WatcherClock fresh_watcher_clock(runtime::TimePoint now) {
    // steady_clock counts from an arbitrary epoch in signed nanoseconds: both instants
    // are always representable.
    return WatcherClock{now - std::chrono::seconds(2), now - std::chrono::seconds(6)};
}

void system_watcher_tick(const runtime::App& app, WatcherClock& clock, runtime::TimePoint now) {
    AppState& state = app.state<AppState>();
    {
        std::lock_guard lock(state.mutex);
        // Returning before the flag is exchanged keeps a pending refresh request until the session
        // is idle again.
        if (state.record.phase != LockPhase::idle) return;
    }
    bool thorough = SYSTEM_REFRESH_REQUESTED.exchange(false);
    if (!thorough) {
        // With truncation, a thorough scan comes once at least 6 whole seconds have passed; a
        // quick one is skipped while under 2 whole seconds, for example 1.9 s, have passed since
        // the last scan.
        if (!clock.last_thorough || whole_seconds(now - *clock.last_thorough) > 5) {
            thorough = true;
        } else if (clock.last_scan && whole_seconds(now - *clock.last_scan) < 2) {
            return;
        }
    }
    const SystemSnapshot snapshot = build_system_snapshot(thorough);
    // Set on every scan, quick or thorough.
    clock.last_scan = now;

    const AutoDetectStatus before = auto_detect_status(app);
    apply_auto_detect(app, snapshot.permissions.helper == keylock::HelperState::Ready);
    const AutoDetectStatus after = auto_detect_status(app);
    // Only a change of running or of needs_permission sends the event; other fields changing send
    // nothing.
    if (before.running != after.running || before.needs_permission != after.needs_permission) {
        base::ignore_result(app.emit("auto-detect", auto_detect_status_value(after)),
                            "fails only once the loop has ended: no page is left");
    }

    // Set after the detection step, just before the snapshot is offered to the change sender.
    if (thorough) clock.last_thorough = now;
    emit_system_changed(app, snapshot);
}

void system_watcher_loop(runtime::App app) {
    // Applied once with false before the first scan.
    apply_auto_detect(app, false);
    WatcherClock clock = fresh_watcher_clock(runtime::now());
    for (;;) {
        // Sleeps first, so the first tick comes about 250 ms after start.
        runtime::sleep_for(SYSTEM_WATCHER_TICK);
        system_watcher_tick(app, clock, runtime::now());
    }
}

void start_system_watcher(const runtime::App& app) {
    start_detached([app] { system_watcher_loop(app); }, "start the system watcher", "system-watcher");
}

}  // namespace qk::app
