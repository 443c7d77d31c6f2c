/*
 * Checks the desktop-environment helpers. An autostart entry file is written, read back as enabled
 * or disabled, and removed, with its Exec arguments quoted and escaped. xdg_config_home prefers an
 * absolute XDG_CONFIG_HOME and otherwise falls back to HOME/.config.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "runtime/xdg.hpp"

namespace qk::runtime {
namespace {
namespace fs = std::filesystem;

// Creates a unique temporary directory and removes it with its contents at scope exit; the
// error_code overload keeps the destructor from throwing.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/qk-xdg-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Reads a whole file into a string.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Autostart, EntryIsWrittenQueriedAndRemoved) {
    TempDir home;
    auto entry = autostart_entry_path(home.path, "app.quellkey.desktop");
    // The entry is home/autostart/<identifier>.desktop, so this identifier's own ".desktop" ending
    // appears twice.
    EXPECT_EQ(entry, home.path / "autostart" / "app.quellkey.desktop.desktop");
    EXPECT_FALSE(*autostart_entry_enabled(entry));

    ASSERT_TRUE(write_autostart_entry(entry, "Quellkey", "/opt/Quell key/quellkey", {"--autostart"}));
    EXPECT_TRUE(*autostart_entry_enabled(entry));
    auto text = read(entry);
    // The program path and each argument are written in double quotes, which keeps the space in
    // "Quell key" inside one word.
    EXPECT_NE(text.find("Exec=\"/opt/Quell key/quellkey\" \"--autostart\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Name=Quellkey\n"), std::string::npos);

    ASSERT_TRUE(remove_autostart_entry(entry));
    EXPECT_FALSE(*autostart_entry_enabled(entry));
    // Removing an entry that is already gone is not an error.
    EXPECT_TRUE(remove_autostart_entry(entry)) << "removing a missing entry succeeds";
}

TEST(Autostart, SwitchedOffEntryCountsAsDisabled) {
    TempDir home;
    auto entry = home.path / "e.desktop";
    // Either key switches an entry off even though the file exists.
    for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=x\n" << off << "\n";
        EXPECT_FALSE(*autostart_entry_enabled(entry)) << off;
    }
}

TEST(Autostart, SpecialCharactersInArgumentsAreEscaped) {
    TempDir home;
    auto entry = home.path / "e.desktop";
    ASSERT_TRUE(write_autostart_entry(entry, "Q", "/bin/q", {"a\"b$c`d\\e%f"}));
    EXPECT_NE(read(entry).find(R"(Exec="/bin/q" "a\\"b\\$c\\`d\\\\e%%f")"), std::string::npos) << read(entry);
}

TEST(Folders, XdgVariablesWinOverHome) {
    const char* old_cfg = std::getenv("XDG_CONFIG_HOME");
    const char* old_home = std::getenv("HOME");
    std::string saved = old_cfg ? old_cfg : "", saved_home = old_home ? old_home : "";
    setenv("XDG_CONFIG_HOME", "/somewhere/cfg", 1);
    EXPECT_EQ(*xdg_config_home(), fs::path("/somewhere/cfg"));
    // A relative XDG_CONFIG_HOME is ignored, and HOME/.config is used instead.
    setenv("XDG_CONFIG_HOME", "relative/not/used", 1);
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(*xdg_config_home(), fs::path("/home/someone/.config"));
    // Restores both variables as they were, unsetting any that were absent.
    if (old_cfg) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    if (old_home) setenv("HOME", saved_home.c_str(), 1);
    else unsetenv("HOME");
}

}  // namespace
}  // namespace qk::runtime
