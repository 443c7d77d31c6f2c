#pragma once
// SCAFFOLD, to be deleted when the update checker lands: the update functions that
// start-up and the dispatcher call, with minimal bodies so the program links and its
// tests run meanwhile. No update is ever found and none can be installed.

#include <optional>
#include <string>

#include "runtime/app.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace qk::app {

struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
};

inline runtime::Json update_info_value(const UpdateInfo& info) {
    runtime::Json out = runtime::Json::object();
    out["version"] = info.version;
    out["currentVersion"] = info.current_version;
    out["notes"] = info.notes ? runtime::Json(*info.notes) : runtime::Json(nullptr);
    return out;
}

inline std::string serialize_update_info(const UpdateInfo& info) { return update_info_value(info).dump(); }

inline void start_update_checker(runtime::App) {}

inline bool updates_allowed(const runtime::App&) { return false; }

inline runtime::Result<std::optional<UpdateInfo>> check_for_update(const runtime::App&) {
    return std::optional<UpdateInfo>();
}

inline runtime::Status install_update(const runtime::App&) {
    return runtime::fail("updates are not available in this build");
}

}  // namespace qk::app
