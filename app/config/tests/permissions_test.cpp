/*
 * Checks the grant table that build_app_config produces from an empty asset table. It covers which
 * built-in commands are allowed, that each grant is the same local grant for the program's four
 * window patterns, and that window-changing and plugin commands stay out. It also checks the size
 * of each permission manifest, that unknown permissions fail, and that a headless app passes
 * program commands to the dispatcher while refusing ungranted ones.
 */
#include <gtest/gtest.h>

#include <map>

#include "config/app_config.hpp"
#include "config/permissions.hpp"
#include "runtime/bridge.hpp"
#include "runtime/headless.hpp"

namespace qk::config {
namespace {

// The config is built once, on the first call, and shared by every test here; the dereference
// assumes the build succeeds.
const runtime::GrantTable& table() {
    static const auto config = *build_app_config(runtime::AssetTable{});
    return config.grants;
}

// Takes the group out of a key of the form "plugin:group|command": 7 is the length of "plugin:",
// so "plugin:window|start_dragging" gives "window".
std::string group_of(const std::string& key) { return key.substr(7, key.find('|') - 7); }

TEST(Permissions, NinetyThreeBuiltinCommandsByGroup) {
    const auto& t = table();
    // 93 is the sum of the per-group counts checked below: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 29.
    EXPECT_EQ(t.allowed.size(), 93u);
    std::map<std::string, int> per_group;
    for (const auto& [key, grants] : t.allowed) {
        // rfind at position 0 tests only the prefix.
        EXPECT_EQ(key.rfind("plugin:", 0), 0u) << key;
        ++per_group[group_of(key)];
    }
    EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                     {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4},
                                                     {"window", 29}}));
    EXPECT_TRUE(t.denied.empty());
    EXPECT_TRUE(t.command_scope.empty());
    EXPECT_TRUE(t.global_scope.empty());
}

TEST(Permissions, EveryKeyHasTheSameSingleLocalGrant) {
    for (const auto& [key, grants] : table().allowed) {
        ASSERT_EQ(grants.size(), 1u) << key;
        const auto& g = grants[0];
        EXPECT_EQ(g.context, runtime::ExecutionContext::local);
        ASSERT_EQ(g.windows.size(), 4u);
        // The test fixes this order, which is alphabetical.
        EXPECT_EQ(g.windows[0].text, "island-*");
        EXPECT_EQ(g.windows[1].text, "main");
        EXPECT_EQ(g.windows[2].text, "overlay-*");
        EXPECT_EQ(g.windows[3].text, "welcome");
        EXPECT_TRUE(g.webviews.empty());
        EXPECT_FALSE(g.scope.has_value());
        EXPECT_TRUE(g.remote_urls.empty());
    }
}

TEST(Permissions, ProgramWindowsAreGrantedAndOthersAreNot) {
    const auto& t = table();
    for (const char* key : {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten",
                            "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"}) {
        // "island-" and "island-x" pass, so the * in "island-*" matches an empty suffix as well as
        // any other.
        for (const char* label : {"main", "welcome", "island-7", "overlay-0", "island-", "island-x"})
            EXPECT_TRUE(runtime::check_command_access(t, key, label, true)) << key << " from " << label;
        // Matching is exact and case-sensitive: "Main", "islands", "overlay" with no dash,
        // "welcome-2" and an empty label all get the ACL text.
        for (const char* label : {"islands", "overlay", "Main", "welcome-2", ""})
            EXPECT_EQ(runtime::check_command_access(t, key, label, true).error(),
                      std::string("Command ") + key + " not allowed by ACL")
                << key << " from " << label;
        // With false the caller is a remote page, and a local-only grant gives it nothing, even
        // from "main".
        EXPECT_FALSE(runtime::check_command_access(t, key, "main", false)) << "remote pages get nothing";
    }
}

TEST(Permissions, NothingThatChangesWindowsIsGranted) {
    for (const char* cmd : {"create", "show", "hide", "close", "destroy", "set_title", "set_size", "set_position",
                            "maximize", "minimize", "set_focus", "set_always_on_top", "set_decorations"}) {
        EXPECT_FALSE(table().allowed.count(runtime::builtin_command_key("window", cmd))) << cmd;
        EXPECT_FALSE(table().allowed.count(runtime::builtin_command_key("webview", cmd))) << cmd;
    }
    for (const char* key : {"plugin:autostart|enable", "plugin:updater|install", "plugin:updater|check"})
        EXPECT_FALSE(table().allowed.count(key)) << key;
}

TEST(Permissions, ManifestsDescribeAllowAndDenyPerCommand) {
    auto m = permission_manifests();
    // Twelve manifests: "core" plus the eleven groups below, which include "autostart" and
    // "updater" even though none of their commands is granted.
    ASSERT_EQ(m.size(), 12u);
    EXPECT_TRUE(m.at("core").permissions.empty());
    EXPECT_EQ(m.at("core").default_set.size(), 9u);
    const std::map<std::string, std::pair<size_t, size_t>> sizes = {
        {"app", {8, 8}},   {"event", {4, 4}},         {"image", {5, 5}},   {"menu", {22, 22}},
        {"path", {8, 8}},  {"resources", {1, 1}},     {"tray", {12, 12}},  {"webview", {4, 4}},
        {"window", {29, 28}}, {"autostart", {3, 3}},  {"updater", {4, 4}}};
    for (const auto& [group, want] : sizes) {
        // Each command has an allow and a deny permission, hence twice the command count; the
        // window default set holds 28 entries against 29 commands.
        EXPECT_EQ(m.at(group).permissions.size(), 2 * want.first) << group;
        EXPECT_EQ(m.at(group).default_set.size(), want.second) << group;
    }
    bool found = false;
    for (const auto& p : m.at("window").permissions)
        if (p.identifier == "allow-start-dragging") found = p.allow == std::vector<std::string>{"start_dragging"};
    EXPECT_TRUE(found);
}

TEST(Permissions, UnknownPermissionsAreErrors) {
    auto m = permission_manifests();
    // An unknown identifier in a known group, an unknown group and an identifier with no group
    // each fail.
    EXPECT_FALSE(build_grant_table(m, {"window:allow-fly"}, {"main"}).ok());
    EXPECT_FALSE(build_grant_table(m, {"nothing:default"}, {"main"}).ok());
    EXPECT_FALSE(build_grant_table(m, {"default"}, {"main"}).ok());
}

TEST(Permissions, ProgramCommandsFromEveryWindowReachTheDispatcher) {
    runtime::AppBuilder b;
    b.dispatcher = [](runtime::CommandRequest r, runtime::Responder out) {
        if (r.name != "launch_info") return false;
        out.resolve(runtime::Json{{"firstRun", false}, {"atLogin", false}});
        return true;
    };
    auto h = runtime::headless::Headless::start(std::move(b), *build_app_config(runtime::AssetTable{}));
    for (const char* label : {"main", "welcome", "island-2", "overlay-1"}) {
        // launch_info has no "plugin:" key in the grant table yet reaches the dispatcher from
        // every window, while set_title is refused by the ACL before it.
        EXPECT_TRUE(h->invoke(label, "launch_info").get().ok) << label;
        EXPECT_EQ(h->invoke(label, "plugin:window|set_title", runtime::Json{{"value", "x"}}).get().error,
                  "Command plugin:window|set_title not allowed by ACL");
    }
}

}  // namespace
}  // namespace qk::config
