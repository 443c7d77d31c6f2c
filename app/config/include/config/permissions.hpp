#pragma once
// The runtime's permission manifests and the table of built-in commands the pages may
// call: every group's default set plus window dragging, granted to the program's four
// kinds of window, local pages only.

#include <map>
#include <string>
#include <vector>

#include "runtime/config.hpp"

namespace qk::config {

// One manifest per group, keyed by group ("core", "app", ..., "window", "autostart",
// "updater").
std::map<std::string, runtime::PermissionManifest, std::less<>> permission_manifests();

// The permissions the program's windows are given, as "group:permission" identifiers.
std::vector<std::string> granted_permissions();

// Resolves `permissions` through the manifests into command keys, each granted to the
// window patterns (compiled here; a pattern that does not compile is an error).
runtime::Result<runtime::GrantTable> build_grant_table(
    const std::map<std::string, runtime::PermissionManifest, std::less<>>& manifests,
    const std::vector<std::string>& permissions, const std::vector<std::string>& window_patterns);

}  // namespace qk::config
