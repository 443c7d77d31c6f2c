#pragma once
// How this process was started (first run, at login), the start-at-login switch, and
// quitting.

#include <string>
#include <string_view>
#include <vector>

#include "runtime/app.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace qk::app {

// The one argument the start-at-login entry starts the program with.
inline constexpr std::string_view AUTOSTART_ARG = "--autostart";

// Fixed at start-up, then only read (the command "launch_info").
struct LaunchInfo {
    bool first_run = false;  // the first-run marker was missing at start-up
    bool at_login = false;   // started by the start-at-login entry
    bool operator==(const LaunchInfo&) const = default;
};

// {"firstRun":…,"atLogin":…}
runtime::Json launch_info_value(const LaunchInfo& info);

// True at the first argument, the program's path included, that is exactly
// "--autostart". The arguments are compared as bytes, so one that is not valid text can
// never match.
bool launched_at_login(const std::vector<std::string>& args);

// Ends the event loop and the process with exit code 0.
void quit_app(const runtime::App& app);

// Whether the start-at-login entry is on; false when that cannot be told.
bool get_autostart(const runtime::App& app);
// Switches the entry on or off and answers the state it is in afterwards (the requested
// one when it cannot be read back); the facility's error text when switching failed.
runtime::Result<bool> set_autostart(const runtime::App& app, bool enabled);

}  // namespace qk::app
