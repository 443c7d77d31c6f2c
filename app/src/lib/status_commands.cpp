/*
 * Thin command bodies over the system snapshot and the detection switch: keyboards and permissions
 * come from a fresh quick snapshot, the helper commands always return the unsupported-helper
 * rejection, refresh_system scans and passes the result to the change sender, and set_auto_detect
 * saves, records and applies the switch before sending it.
 */
#include "lib/status_commands.h"

#include <mutex>

#include "lib/app_state.h"

namespace qk::app {

std::vector<keylock::Keyboard> list_keyboards() { return build_system_snapshot(false).keyboards; }

PermissionStatus permissions() { return build_system_snapshot(false).permissions; }

runtime::Status install_helper() {
    const keylock::KeylockError error = keylock::helper_unsupported();
    // Raised before the rejection, so the watcher's next idle tick scans thoroughly.
    SYSTEM_REFRESH_REQUESTED.store(true);
    return runtime::fail(keylock::keylock_error_text(error));
}

runtime::Status uninstall_helper() {
    const keylock::KeylockError error = keylock::helper_unsupported();
    SYSTEM_REFRESH_REQUESTED.store(true);
    return runtime::fail(keylock::keylock_error_text(error));
}

void request_helper_access() {}

SystemSnapshot refresh_system(const runtime::App& app, bool thorough) {
    SystemSnapshot snapshot = build_system_snapshot(thorough);
    emit_system_changed(app, snapshot);
    return snapshot;
}

AutoDetectStatus set_auto_detect(const runtime::App& app, bool enabled) {
    write_auto_detect_pref(app, enabled);
    AppState& state = app.state<AppState>();
    {
        std::lock_guard lock(state.mutex);
        state.record.auto_detect_enabled = enabled;
    }
    apply_auto_detect(app, false);
    AutoDetectStatus status = auto_detect_status(app);
    // Enabled but not running after the first apply: applied once more and read again before the
    // event and the reply.
    if (status.enabled && !status.running) {
        apply_auto_detect(app, false);
        status = auto_detect_status(app);
    }
    base::ignore_result(app.emit("auto-detect", auto_detect_status_value(status)),
                        "fails only once the loop has ended: no page is left");
    return status;
}

AutoDetectStatus get_auto_detect(const runtime::App& app) { return auto_detect_status(app); }

}  // namespace qk::app
