/*
 * Turns the launch facts into the pages' JSON and wraps the runtime's start-at-login switch and
 * exit, so commands get plain values: a failed read counts as off.
 */
#include "lib/launch.h"

#include <algorithm>

namespace qk::app {

runtime::Json launch_info_value(const LaunchInfo& info) {
    runtime::Json out = runtime::Json::object();
    out["firstRun"] = info.first_run;
    out["atLogin"] = info.at_login;
    return out;
}

bool launched_at_login(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(), [](const std::string& arg) { return arg == AUTOSTART_ARG; });
}

void quit_app(const runtime::App& app) { app.exit(0); }

bool get_autostart(const runtime::App& app) { return app.autostart_is_enabled().value_or(false); }

runtime::Result<bool> set_autostart(const runtime::App& app, bool enabled) {
    const runtime::Status changed = enabled ? app.autostart_enable() : app.autostart_disable();
    if (!changed) return runtime::fail(changed.error());
    // After a successful switch the state is read back; when that read fails, the requested state
    // is answered.
    return app.autostart_is_enabled().value_or(enabled);
}

}  // namespace qk::app
