#pragma once
// The automatic-detection switch: its file "detect-cleaning", its place in the session
// record and what the pages see of it. No cleaning detector exists on this system, so a
// switch that is on is marked unavailable.

#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "keylock/error.h"
#include "runtime/app.hpp"
#include "runtime/json.hpp"

namespace qk::app {

struct AutoDetectStatus {
    bool enabled = false;
    bool supported = false;
    bool running = false;
    bool needs_permission = false;
    bool operator==(const AutoDetectStatus&) const = default;
};

// {"enabled":…,"supported":…,"running":…,"needsPermission":…}
std::string auto_detect_status_json(const AutoDetectStatus& status);
runtime::Json auto_detect_status_value(const AutoDetectStatus& status);

inline constexpr std::string_view AUTO_DETECT_FILE = "detect-cleaning";

// "detect-cleaning" in the program's configuration folder; none when the runtime cannot
// tell that folder.
std::optional<std::filesystem::path> auto_detect_pref_path(const runtime::App& app);
// On exactly when the file, trimmed of white space, says "on"; anything else is off.
bool read_auto_detect_pref(const runtime::App& app);
// Writes "on" or "off"; failures are ignored (the switch then holds until the program ends).
void write_auto_detect_pref(const runtime::App& app, bool enabled);
// The rule of read_auto_detect_pref applied to a file's content (none: unreadable).
bool auto_detect_pref_from_text(const std::optional<std::string>& content);

// Starting a cleaning detector; it always fails here with the reason it is unavailable.
base::Result<void, keylock::KeylockError> start_cleaning_detection(const runtime::App& app);

AutoDetectStatus auto_detect_status(const runtime::App& app);
// Brings the unavailable reason and the running flag in line with the switch.
void apply_auto_detect(const runtime::App& app, bool helper_ready);

}  // namespace qk::app
