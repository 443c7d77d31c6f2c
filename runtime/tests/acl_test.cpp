/*
 * Tests how window patterns are compiled and matched, and how check_command_access decides a
 * command from a GrantTable. The glob tests run compile_glob and then glob_matches on whole
 * labels. The access tests build small tables with table_with, then ask about a command key, a
 * window label and whether the caller is local.
 */
#include <gtest/gtest.h>

#include "runtime/config.hpp"

namespace qk::runtime {
namespace {

// Each pattern must cover the whole label and case counts. "islands" fails because the literal '-'
// is missing, and "my-island-0" fails because a match may not start partway in. '?' takes one
// character, "[0-9]" takes a class and "[!0-9]" negates it. "*" alone even matches the empty
// label.
TEST(Glob, MatchesWholeLabels) {
    struct Case {
        const char* pattern;
        const char* label;
        bool match;
    } cases[] = {
        {"island-*", "island-0", true},   {"island-*", "island-12", true},  {"island-*", "island-", true},
        {"island-*", "islands", false},   {"island-*", "my-island-0", false}, {"main", "main", true},
        {"main", "main2", false},         {"main", "Main", false},          {"overlay-*", "overlay-0", true},
        {"a*b*c", "aXXbYYc", true},       {"a*b*c", "aXXbYY", false},       {"w?lcome", "welcome", true},
        {"island-[0-9]", "island-7", true}, {"island-[!0-9]", "island-7", false}, {"*", "", true},
    };
    for (const auto& c : cases) {
        auto p = compile_glob(c.pattern);
        ASSERT_TRUE(p.ok()) << c.pattern;
        EXPECT_EQ(glob_matches(*p, c.label), c.match) << c.pattern << " vs " << c.label;
    }
}

// An unclosed bracket, an empty class and a reversed range are each refused. The error text names
// an invalid window pattern rather than failing later at match time.
TEST(Glob, RefusesPatternsThatDoNotCompile) {
    for (const char* bad : {"island-[0-9", "[]", "x[z-a]"}) {
        auto p = compile_glob(bad);
        EXPECT_FALSE(p.ok()) << bad;
        EXPECT_NE(p.error().text.find("invalid window pattern"), std::string::npos);
    }
}

// Builds a table that allows one command key for the listed window patterns, all in a single
// grant. Dereferencing compile_glob assumes every pattern given here compiles.
GrantTable table_with(const char* key, std::initializer_list<const char*> windows) {
    CommandGrant g;
    for (auto w : windows) g.windows.push_back(*compile_glob(w));
    GrantTable t;
    t.allowed[key] = {g};
    return t;
}

// Shows that an exact name and a wildcard pattern in the same grant both admit their windows.
TEST(Access, GrantedKeyFromMatchingLocalWindowIsAllowed) {
    auto t = table_with("plugin:app|version", {"main", "island-*"});
    EXPECT_TRUE(check_command_access(t, "plugin:app|version", "main", true));
    EXPECT_TRUE(check_command_access(t, "plugin:app|version", "island-3", true));
}

// Three refusals give the same text: a window the grant does not list, a listed window whose call
// is not local (last argument false), and a key with no grant at all.
TEST(Access, EverythingElseIsRefusedWithTheAclText) {
    auto t = table_with("plugin:app|version", {"main"});
    auto other_window = check_command_access(t, "plugin:app|version", "welcome", true);
    EXPECT_EQ(other_window.error(), "Command plugin:app|version not allowed by ACL");
    auto remote = check_command_access(t, "plugin:app|version", "main", false);
    EXPECT_EQ(remote.error(), "Command plugin:app|version not allowed by ACL");
    auto unknown = check_command_access(t, "plugin:window|close", "main", true);
    EXPECT_EQ(unknown.error(), "Command plugin:window|close not allowed by ACL");
}

// A "*" grant admits "main". For "welcome" the matching entry in denied wins over that grant.
TEST(Access, DenialWinsOverGrant) {
    auto t = table_with("plugin:app|version", {"*"});
    CommandGrant deny;
    deny.windows.push_back(*compile_glob("welcome"));
    t.denied["plugin:app|version"] = {deny};
    EXPECT_TRUE(check_command_access(t, "plugin:app|version", "main", true));
    EXPECT_FALSE(check_command_access(t, "plugin:app|version", "welcome", true));
}

}  // namespace
}  // namespace qk::runtime
