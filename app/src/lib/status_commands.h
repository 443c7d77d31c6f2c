#pragma once
// Bodies of the status commands. The dispatcher reads the arguments and runs the
// asynchronous ones on a worker; each body here takes the values already read and
// returns the reply (or, for the helper commands, the rejection text).

#include <vector>

#include "keylock/platform.h"
#include "lib/auto_detect.h"
#include "lib/system_status.h"
#include "runtime/app.hpp"
#include "runtime/result.hpp"

namespace qk::app {

std::vector<keylock::Keyboard> list_keyboards();
PermissionStatus permissions();
// Both raise SYSTEM_REFRESH_REQUESTED whatever the outcome.
runtime::Status install_helper();
runtime::Status uninstall_helper();
void request_helper_access();
// The whole snapshot, also when no "system-changed" went out.
SystemSnapshot refresh_system(const runtime::App& app, bool thorough);
// Writes the file, sets the switch, applies it and sends "auto-detect" on every call.
AutoDetectStatus set_auto_detect(const runtime::App& app, bool enabled);
AutoDetectStatus get_auto_detect(const runtime::App& app);

}  // namespace qk::app
