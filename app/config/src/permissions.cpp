// The runtime's permission groups, their default sets, and the grant table built from
// them. The data mirrors what the runtime offers; the program adds no permission of its
// own and its own commands need none.

#include "config/permissions.hpp"

#include <algorithm>
#include <set>

namespace qk::config {
namespace {

using runtime::PermissionManifest;

// One permission group as plain data. manifest_of turns it into an allow and a deny permission per
// command. The group's default set comes from defaults, or from all commands when defaults is
// empty.
struct Group {
    const char* name;
    std::vector<const char*> commands;  // described by the manifest
    std::vector<const char*> defaults;  // commands of the default set; empty: all of them
};

// The groups that permission_manifests folds into core's default set. The list is built once, on
// first call, and returned by reference. Every group here except window has an empty defaults
// list, so its default set allows all of its commands. Window's list omits start_dragging, so
// core:default does not grant dragging.
const std::vector<Group>& groups() {
    static const std::vector<Group> g = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "runtime_version",
          "supports_multiple_windows", "version"},
         {}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
          "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
          "set_text", "text"},
         {}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
         {}},
        {"resources", {"close"}, {}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"},
         {}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, {}},
        // Of the window group only queries are in the default set, plus the maximise toggle;
        // dragging has its own permission.
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
          "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
          "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "start_dragging", "theme", "title"},
         {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
          "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
          "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
    };
    return g;
}

// The two facilities registered by start-up; the pages reach them only through the
// program's own commands, so nothing of theirs is granted.
const std::vector<Group>& facilities() {
    // These groups get manifests but stay out of core's default set, so nothing in
    // granted_permissions reaches them.
    static const std::vector<Group> g = {
        {"autostart", {"enable", "disable", "is_enabled"}, {}},
        {"updater", {"check", "download", "install", "download_and_install"}, {}},
    };
    return g;
}

// Joins prefix and command and turns every underscore into a hyphen. For example, ("allow-",
// "start_dragging") gives "allow-start-dragging", the identifier that granted_permissions uses.
std::string permission_name(const char* prefix, std::string_view command) {
    std::string s = std::string(prefix) + std::string(command);
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

// For each command, in command order, adds allow-x, which allows x, and deny-x, which denies it.
// Default-set entries carry no group prefix, so resolve looks them up in this same group.
PermissionManifest manifest_of(const Group& g) {
    PermissionManifest m;
    m.group = g.name;
    for (const char* c : g.commands) {
        m.permissions.push_back({permission_name("allow-", c), {c}, {}});
        m.permissions.push_back({permission_name("deny-", c), {}, {c}});
    }
    for (const char* c : g.defaults.empty() ? g.commands : g.defaults) m.default_set.push_back(permission_name("allow-", c));
    return m;
}

// The commands a permission of `m` allows ("default" resolves through its set, which may
// name other groups' default sets as "group:default").
runtime::Status resolve(const std::map<std::string, PermissionManifest, std::less<>>& manifests,
                        const std::string& group, const std::string& permission, std::set<std::string>& keys,
                        int depth) {
    // depth counts nested default sets. The deepest path here is core:default → window:default →
    // allow-x, at depth 2. The limit turns a set that names itself, directly or in a loop, into an
    // error instead of endless recursion.
    if (depth > 8) return runtime::fail("permission sets nest too deeply at " + group + ":" + permission);
    auto m = manifests.find(group);
    if (m == manifests.end()) return runtime::fail("unknown permission group `" + group + "`");
    // "default" is resolved through default_set and is never looked up among the permissions.
    if (permission == "default") {
        for (const auto& p : m->second.default_set) {
            // An entry with a colon names another group's permission; an entry without one belongs
            // to this group.
            auto colon = p.find(':');
            auto st = colon == std::string::npos ? resolve(manifests, group, p, keys, depth + 1)
                                                 : resolve(manifests, p.substr(0, colon), p.substr(colon + 1), keys, depth + 1);
            // Resolution stops at the first failure. Keys already inserted stay in the set, but
            // build_grant_table then returns only the failure.
            if (!st) return st;
        }
        return runtime::Status::success();
    }
    // Only allow lists add keys. A deny-x identifier is found here and succeeds while adding
    // nothing.
    for (const auto& p : m->second.permissions)
        if (p.identifier == permission) {
            // keys is a set, so a command reached twice ends up with one entry.
            for (const auto& c : p.allow) keys.insert(runtime::builtin_command_key(group, c));
            return runtime::Status::success();
        }
    return runtime::fail("unknown permission `" + group + ":" + permission + "`");
}

}  // namespace

// Builds one manifest per group plus "core". Core holds only a default set naming
// "<group>:default" for each group, in the order of groups(). Core has no permissions of its own,
// so an identifier like "core:allow-x" fails as unknown. emplace leaves an existing key unchanged
// if a name repeats.
std::map<std::string, PermissionManifest, std::less<>> permission_manifests() {
    std::map<std::string, PermissionManifest, std::less<>> out;
    PermissionManifest core;
    core.group = "core";
    for (const auto& g : groups()) {
        out.emplace(g.name, manifest_of(g));
        core.default_set.push_back(std::string(g.name) + ":default");
    }
    out.emplace("core", std::move(core));
    for (const auto& g : facilities()) out.emplace(g.name, manifest_of(g));
    return out;
}

// core:default grants the default commands of every group in groups(). Dragging is listed
// separately because window's default set leaves it out.
std::vector<std::string> granted_permissions() { return {"core:default", "window:allow-start-dragging"}; }

runtime::Result<runtime::GrantTable> build_grant_table(
    const std::map<std::string, PermissionManifest, std::less<>>& manifests, const std::vector<std::string>& permissions,
    const std::vector<std::string>& window_patterns) {
    // Collecting into a set first gives one table entry per command, in key order, whatever order
    // the permissions resolve in.
    std::set<std::string> keys;  // ascending order of the key text
    for (const auto& p : permissions) {
        auto colon = p.find(':');
        // For example, "window:allow-start-dragging" splits into group "window" and permission
        // "allow-start-dragging".
        if (colon == std::string::npos) return runtime::fail("permission `" + p + "` names no group");
        if (auto st = resolve(manifests, p.substr(0, colon), p.substr(colon + 1), keys, 0); !st)
            return runtime::fail(st.error());
    }
    runtime::GrantTable table;
    for (const auto& key : keys) {
        runtime::CommandGrant grant;
        grant.context = runtime::ExecutionContext::local;
        // The patterns are compiled again for each key, so every grant holds its own compiled
        // copies.
        for (const auto& pattern : window_patterns) {
            auto compiled = runtime::compile_glob(pattern);
            if (!compiled) return runtime::fail(compiled.error());
            grant.windows.push_back(std::move(*compiled));
        }
        // Each key gets a single grant: the local execution context and the window patterns in the
        // given order.
        table.allowed.emplace(key, std::vector<runtime::CommandGrant>{std::move(grant)});
    }
    return table;
}

}  // namespace qk::config
