#pragma once
// The configuration compiled into the program, as the runtime keeps it: identity,
// content security policy, embedded front-end, updater settings, package information,
// default window icon and the permission table of the built-in commands. Built once
// before the application exists (app/config), read-only afterwards, so any thread may
// read it without locking.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "runtime/semver.hpp"
#include "runtime/tray.hpp"
#include "runtime/window.hpp"

namespace qk::runtime {

// ---- Embedded front-end ------------------------------------------------------------

using Bytes = std::span<const std::uint8_t>;

// The front-end build, each file Brotli-compressed, keyed by its path inside the build
// starting with "/" ("/index.html"). Looked up by exact key.
struct AssetTable {
    std::map<std::string, Bytes, std::less<>> entries;
    // "'sha256-<base64>'" of every script file's uncompressed bytes.
    std::vector<std::string> script_hashes;
    // Per page key: hashes of its inline scripts (empty lists when there are none).
    std::map<std::string, std::vector<std::string>, std::less<>> inline_script_hashes;
    // Owns the bytes the entries point at when they are not static program data
    // (tables made at run time, e.g. in tests).
    std::shared_ptr<const void> storage;
};

// ---- Permissions of the built-in commands ------------------------------------------

// A window-label pattern: "*" any run of characters, "?" one character, "[...]" a
// class ("[!...]" negated); everything else literal. Matched against the whole label.
struct GlobPattern {
    std::string text;
};
// Fails on a pattern that does not compile (an unclosed "[" or an empty class).
Result<GlobPattern> compile_glob(std::string_view pattern);
bool glob_matches(const GlobPattern& pattern, std::string_view text);

enum class ExecutionContext { local, remote };

struct CommandGrant {
    ExecutionContext context = ExecutionContext::local;
    std::vector<std::string> remote_urls;    // only for remote grants
    std::vector<GlobPattern> windows;
    std::vector<GlobPattern> webviews;
    std::optional<Json> scope;
};

// Key: "plugin:<group>|<command>", the form in which pages name built-in commands.
struct GrantTable {
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
    std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
    std::map<std::string, Json, std::less<>> command_scope;
    std::map<std::string, Json, std::less<>> global_scope;
};

inline std::string builtin_command_key(std::string_view group, std::string_view command) {
    return "plugin:" + std::string(group) + "|" + std::string(command);
}

// The text a page gets for a refused built-in command.
std::string acl_refusal_text(std::string_view key);

// Allowed when the key has a grant that matches (local page, window label matching one
// of its patterns) and no denial matches; otherwise the refusal text above.
Status check_command_access(const GrantTable& table, std::string_view key,
                            std::string_view window_label, bool local_origin);

// The runtime's own description of a permission group: "allow-x"/"deny-x" per command
// plus a default set of permission identifiers.
struct Permission {
    std::string identifier;
    std::vector<std::string> allow;  // command names
    std::vector<std::string> deny;
};
struct PermissionManifest {
    std::string group;
    std::vector<Permission> permissions;
    std::vector<std::string> default_set;  // permission identifiers ("allow-version", "app:default")
};

// ---- The record --------------------------------------------------------------------

struct BuildSettings {
    std::string dev_url;          // parsed at build time; a development-only value
    std::string frontend_dist;    // the folder embedded as the asset table
};

struct BundleSettings {
    std::vector<std::string> icons;
    std::string license;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;  // short package name
};

struct AppConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;  // names the per-user folders
    std::vector<WindowBuilder> windows;  // windows declared by the configuration: none
    std::string csp;  // sent with every page, with the table's script hashes added
    bool freeze_prototype = false;
    bool tray_declared = false;
    BuildSettings build;
    BundleSettings bundle;
    // Facility settings by facility name ("updater").
    std::map<std::string, Json, std::less<>> plugins;
    AssetTable assets;
    std::optional<Image> default_window_icon;
    PackageInfo package;
    std::map<std::string, PermissionManifest, std::less<>> manifests;
    GrantTable grants;
};

}  // namespace qk::runtime
