// The program itself on the tier's virtual desktop, started as a user starts it, with
// per-user folders of its own: what it shows first, the tray icon and its menu, and
// quitting from the menu during a real keyboard lock.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "x_tools.hpp"

extern char** environ;

namespace qk::app {
namespace {

namespace fs = std::filesystem;
namespace xt = qk::test::x;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path artifacts() {
    fs::path dir = fs::path(QK_TEST_ARTIFACTS);
    fs::create_directories(dir);
    return dir;
}

// A fresh home for one test: the program's folders and its standard error.
class Home {
public:
    explicit Home(const std::string& name) : path_(fs::temp_directory_path() / ("qk-program-" + name)) {
        fs::remove_all(path_);
        fs::create_directories(config_dir());
    }
    ~Home() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    fs::path config_dir() const { return path_ / "config" / "app.quellkey.desktop"; }
    fs::path marker() const { return config_dir() / "welcomed-v1"; }
    void welcomed() const { std::ofstream(marker()) << "1"; }

private:
    fs::path path_;
};

// The program, started with `args`; killed when the test ends early.
class Quellkey {
public:
    // `unset`: variables of the tests' environment the program does not get.
    Quellkey(const Home& home, std::vector<std::string> args = {}, std::vector<std::string> unset = {})
        : err_(home.path() / "stderr") {
        unset.insert(unset.end(), {"XDG_CONFIG_HOME", "XDG_DATA_HOME"});
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            bool dropped = false;
            for (const std::string& name : unset) dropped = dropped || v.rfind(name + "=", 0) == 0;
            if (!dropped) env_text.push_back(v);
        }
        env_text.push_back("XDG_CONFIG_HOME=" + (home.path() / "config").string());
        env_text.push_back("XDG_DATA_HOME=" + (home.path() / "data").string());
        std::vector<char*> env;
        for (auto& v : env_text) env.push_back(v.data());
        env.push_back(nullptr);
        args.insert(args.begin(), QK_PROGRAM);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc = posix_spawn(&pid_, QK_PROGRAM, &actions, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
    }
    ~Quellkey() {
        if (pid_ > 0 && !code_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    Quellkey(const Quellkey&) = delete;
    Quellkey& operator=(const Quellkey&) = delete;

    bool started() const { return pid_ > 0; }
    bool running() {
        poll();
        return pid_ > 0 && !code_;
    }
    // The exit code once it has ended within `limit` (a signal counts as 128 + its number).
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
        eventually([&] { return !running(); }, limit);
        return code_;
    }
    std::string err() const { return slurp(err_); }

private:
    void poll() {
        if (pid_ <= 0 || code_) return;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    fs::path err_;
    pid_t pid_ = -1;
    std::optional<int> code_;
};

std::optional<unsigned long> tray_icon() {
    for (const xt::Found& f : xt::all_windows())
        if (f.viewable && f.class_name == "app.quellkey.desktop") return f.id;
    return std::nullopt;
}

std::optional<unsigned long> open_menu_window() {
    for (const xt::Found& f : xt::all_windows())
        if (f.viewable && f.override_redirect && f.role == "tray-menu") return f.id;
    return std::nullopt;
}

bool inside(const xt::Geometry& inner, const xt::Geometry& outer) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// The centre of the icon, once it sits in the tray and the tray has laid itself out: the
// tray (trayer, at the bottom right of the 1280 x 800 screen) grows by the icon it takes in
// and moves left by as much, so until both are done the icon sticks out of the tray's
// window or the tray's window out of the screen.
std::optional<std::pair<int, int>> icon_centre() {
    std::optional<xt::Geometry> g;
    if (!eventually([&] {
            auto icon = tray_icon();
            g = icon ? xt::geometry(*icon) : std::nullopt;
            if (!g || g->width <= 1) return false;
            for (const xt::Found& f : xt::all_windows()) {
                if (f.class_name != "panel" || f.name != "panel") continue;
                auto tray = xt::geometry(f.id);
                if (tray && inside(*g, *tray) && inside(*tray, xt::Geometry{0, 0, 1280, 800})) return true;
            }
            return false;
        }))
        return std::nullopt;
    return std::pair{g->x + g->width / 2, g->y + g->height / 2};
}

// Whether the screen shows a page in the window's area: its text and pictures, more than
// the few plain colours of a window whose page has not drawn yet and of the desktop.
bool painted(unsigned long window) {
    auto g = xt::geometry(window);
    if (!g) return false;
    xt::Shot shot = xt::grab_screen();
    std::set<std::tuple<int, int, int>> colours;
    for (int y = std::max(g->y, 0); y < std::min(g->y + g->height, shot.height); ++y)
        for (int x = std::max(g->x, 0); x < std::min(g->x + g->width, shot.width); ++x) {
            const xt::Pixel p = shot.at(x, y);
            colours.insert({p.r, p.g, p.b});
            if (colours.size() > 16) return true;
        }
    return false;
}

// The program's windows titled `title`; the tray icon carries the product name too.
std::vector<unsigned long> windows_titled(const std::string& title) {
    std::vector<unsigned long> out;
    for (const xt::Found& f : xt::all_windows())
        if (f.viewable && !f.override_redirect && f.name == title && f.class_name != "app.quellkey.desktop")
            out.push_back(f.id);
    return out;
}

enum class Entry { first, last };  // "Lock for 1 minute", "Quit Quellkey"

// Opens the tray menu with a right click and clicks its first or last entry.
::testing::AssertionResult choose(Entry entry, const std::string& shot_name) {
    auto centre = icon_centre();
    if (!centre) return ::testing::AssertionFailure() << "no tray icon";
    xt::click(centre->first, centre->second, 3);
    std::optional<unsigned long> menu;
    if (!eventually([&] { return (menu = open_menu_window()).has_value(); }, 5s))
        return ::testing::AssertionFailure() << "the menu did not open";
    auto g = xt::geometry(*menu);
    if (!g) return ::testing::AssertionFailure() << "the menu went away";
    // Each entry is over 20 pixels high; the menu's own frame is a few pixels.
    const int first = g->y + 16, last = g->y + g->height - 16;
    const int y = entry == Entry::first ? first : last, other = entry == Entry::first ? last : first;
    xt::move_pointer(g->x + g->width / 2, y);
    // Clicked once the menu has drawn the entry under the pointer selected, unlike the other
    // end's: it is then on the screen for the picture, and has had the pointer's move.
    xt::Shot shot;
    const bool selected = eventually([&] {
        shot = xt::grab_screen();
        return !xt::near(shot.at(g->x + 8, y), shot.at(g->x + 8, other), 24);
    }, 5s);
    xt::save_png(shot, artifacts() / shot_name);
    if (!selected) return ::testing::AssertionFailure() << "the entry under the pointer was never drawn selected";
    xt::click(g->x + g->width / 2, y, 1);
    if (!eventually([] { return !open_menu_window(); }, 5s)) return ::testing::AssertionFailure() << "the menu stayed";
    return ::testing::AssertionSuccess();
}

bool near(int a, int b, int tolerance) { return std::abs(a - b) <= tolerance; }

// The toolkit's warnings and criticals on standard error (GLib's log lines, of any
// domain): a user who starts Quellkey from a terminal takes each for a fault.
std::vector<std::string> toolkit_complaints(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.find("WARNING **") != std::string::npos || line.find("CRITICAL **") != std::string::npos)
            out.push_back(line);
    return out;
}

TEST(Program, FirstStartShowsTheTourThenThePanelWhenItIsClosed) {
    Home home("first");
    Quellkey q(home);
    ASSERT_TRUE(q.started());
    std::vector<unsigned long> tour;
    ASSERT_TRUE(eventually([&] { return !(tour = windows_titled("Welcome to Quellkey")).empty(); })) << q.err();
    ASSERT_TRUE(icon_centre()) << q.err();
    EXPECT_TRUE(windows_titled("Quellkey").empty()) << "the panel stays hidden on the first start";
    ASSERT_TRUE(eventually([&] { return painted(tour[0]); })) << "the tour's page never showed";
    xt::save_png(xt::grab_screen(), artifacts() / "program-first-start.png");

    auto g = xt::geometry(tour[0]);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->width, 520);
    EXPECT_EQ(g->height, 680);
    auto frame = xt::frame_extents(tour[0]);
    ASSERT_TRUE(frame) << "decorated by the window manager";
    EXPECT_GT((*frame)[2], 0) << "a title bar";
    // Centred on the screen's work area above the tray (1280 x 768), give or take its frame.
    EXPECT_TRUE(near(g->x + g->width / 2, 640, static_cast<int>((*frame)[0] + (*frame)[1])))
        << g->x << " " << g->width;
    EXPECT_TRUE(near(g->y + g->height / 2, 384, static_cast<int>((*frame)[2] + (*frame)[3])))
        << g->y << " " << g->height;
    for (const std::string& state : xt::wm_state(tour[0])) EXPECT_NE(state, "_NET_WM_STATE_ABOVE");
    // Neither resized nor maximised by the window manager.
    for (const std::string& action : xt::allowed_actions(tour[0])) {
        EXPECT_NE(action, "_NET_WM_ACTION_RESIZE");
        EXPECT_NE(action, "_NET_WM_ACTION_MAXIMIZE_HORZ");
    }
    EXPECT_FALSE(fs::exists(home.marker()));

    // Closed with the title bar's button: the marker, then the panel at the tray.
    xt::request_close(tour[0]);
    std::vector<unsigned long> panel;
    ASSERT_TRUE(eventually([&] { return !(panel = windows_titled("Quellkey")).empty(); })) << q.err();
    EXPECT_TRUE(windows_titled("Welcome to Quellkey").empty());
    EXPECT_EQ(slurp(home.marker()), "1");
    ASSERT_TRUE(eventually([&] { return painted(panel[0]); })) << "the panel's page never showed";
    xt::save_png(xt::grab_screen(), artifacts() / "program-panel-after-tour.png");

    ASSERT_TRUE(choose(Entry::last, "program-menu.png"));
    EXPECT_EQ(q.wait_for_exit(10s), 0) << q.err();
    EXPECT_EQ(toolkit_complaints(q.err()), std::vector<std::string>{});
}

TEST(Program, ALaterStartOpensThePanelByItself) {
    Home home("later");
    home.welcomed();
    Quellkey q(home);
    std::vector<unsigned long> panel;
    ASSERT_TRUE(eventually([&] { return !(panel = windows_titled("Quellkey")).empty(); })) << q.err();
    EXPECT_TRUE(windows_titled("Welcome to Quellkey").empty());
    auto centre = icon_centre();
    ASSERT_TRUE(centre);
    auto g = xt::geometry(panel[0]);
    ASSERT_TRUE(g);
    // Above the tray icon at the bottom right, inside the screen.
    EXPECT_EQ(g->width, 380);
    EXPECT_LE(g->y + g->height, 800 - 32);
    EXPECT_LE(g->x, centre->first);
    EXPECT_GE(g->x + g->width, centre->first);
    ASSERT_TRUE(eventually([&] { return painted(panel[0]); })) << "the panel's page never showed";
    xt::save_png(xt::grab_screen(), artifacts() / "program-later-start.png");
    ASSERT_TRUE(choose(Entry::last, "program-menu-later.png"));
    EXPECT_EQ(q.wait_for_exit(10s), 0) << q.err();
    EXPECT_EQ(toolkit_complaints(q.err()), std::vector<std::string>{});
}

// That nothing but the icon shows at login is checked in-process (at_login_test.cpp), once
// the pages start-up built have finished loading: from out here nothing tells when that is.
TEST(Program, AtLoginTheIconOpensThePanel) {
    Home home("login");
    Quellkey q(home, {"--autostart"});
    ASSERT_TRUE(icon_centre()) << q.err();
    EXPECT_FALSE(fs::exists(home.marker()));
    // A left click on the icon shows the panel.
    auto centre = icon_centre();
    ASSERT_TRUE(centre);
    xt::click(centre->first, centre->second, 1);
    EXPECT_TRUE(eventually([] { return !windows_titled("Quellkey").empty(); })) << q.err();
    ASSERT_TRUE(choose(Entry::last, "program-menu-login.png"));
    EXPECT_EQ(q.wait_for_exit(10s), 0) << q.err();
    EXPECT_EQ(toolkit_complaints(q.err()), std::vector<std::string>{});
}

// Whether another client could take the keyboard now; gives it back at once.
bool keyboard_free() {
    if (!xt::grab_keyboard()) return false;
    xt::ungrab_keyboard();
    return true;
}

// Whether a lock that was just chosen comes to hold the keyboard (after its arming). The
// island takes its locked size only once the lock holds the keyboard, so the keyboard is
// tried once then, and the test's own tries never stand in the lock's way meanwhile.
bool lock_takes_the_keyboard() {
    const bool locked_island = eventually(
        [] {
            for (const xt::Found& f : xt::all_windows()) {
                if (!f.viewable || f.override_redirect || f.name != "Quellkey" || f.class_name == "app.quellkey.desktop")
                    continue;
                auto g = xt::geometry(f.id);
                if (g && g->y == 8 && g->width == 480 && g->height == 96) return true;
            }
            return false;
        },
        15s);
    return locked_island && !keyboard_free();
}

TEST(Program, QuitFromTheTrayMenuDuringALockFreesTheKeyboard) {
    Home home("lock");
    home.welcomed();
    Quellkey q(home, {"--autostart"});
    ASSERT_TRUE(icon_centre()) << q.err();

    // "Lock for 1 minute": three seconds of arming, then the keyboard is held.
    ASSERT_TRUE(choose(Entry::first, "program-menu-before-lock.png"));
    ASSERT_TRUE(lock_takes_the_keyboard()) << q.err();

    // The menu opens by the pointer while the keyboard is locked, and the keyboard stays
    // locked while it is open.
    auto centre = icon_centre();
    ASSERT_TRUE(centre);
    xt::click(centre->first, centre->second, 3);
    ASSERT_TRUE(eventually([] { return open_menu_window().has_value(); }, 5s)) << q.err();
    EXPECT_FALSE(keyboard_free());
    xt::click(40, 40, 1);  // beside it: closes it
    ASSERT_TRUE(eventually([] { return !open_menu_window(); }, 5s));

    ASSERT_TRUE(choose(Entry::last, "program-menu-during-lock.png"));
    EXPECT_EQ(q.wait_for_exit(10s), 0) << q.err();
    EXPECT_TRUE(keyboard_free());
    // A start, a lock and a quit: nothing from the toolkit on standard error.
    EXPECT_EQ(toolkit_complaints(q.err()), std::vector<std::string>{});
}

// Until a lock begins, the menu is a keyboard menu as any desktop menu is; a lock chosen
// with the keyboard then gets the keyboard for itself. (That an open panel stays beside the
// menu is checked in-process, in at_login_test.cpp, with the clock run past its fade.)
TEST(Program, TheMenuTakesTheKeyboardUntilALockBegins) {
    Home home("menu-keys");
    home.welcomed();
    Quellkey q(home, {"--autostart"});
    auto centre = icon_centre();
    ASSERT_TRUE(centre) << q.err();
    auto open_by_right_click = [&] {
        xt::click(centre->first, centre->second, 3);
        return eventually([] { return open_menu_window().has_value(); }, 5s);
    };

    xt::click(centre->first, centre->second, 1);
    ASSERT_TRUE(eventually([] { return !windows_titled("Quellkey").empty(); })) << q.err();
    ASSERT_TRUE(open_by_right_click()) << q.err();
    EXPECT_FALSE(keyboard_free()) << "the open menu holds the keyboard";
    xt::key("Escape");
    ASSERT_TRUE(eventually([] { return !open_menu_window(); }, 5s)) << "Escape did not close the menu";
    EXPECT_TRUE(keyboard_free());

    // "Lock for 1 minute": Down selects it, Enter chooses it.
    ASSERT_TRUE(open_by_right_click()) << q.err();
    xt::key("Down");
    std::optional<xt::Geometry> menu;
    ASSERT_TRUE(eventually([&] { return (menu = open_menu_window() ? xt::geometry(*open_menu_window()) : std::nullopt).has_value(); }));
    // Photographed once the menu has drawn its first entry selected, unlike its last.
    xt::Shot shot;
    EXPECT_TRUE(eventually([&] {
        shot = xt::grab_screen();
        return !xt::near(shot.at(menu->x + 8, menu->y + 16), shot.at(menu->x + 8, menu->y + menu->height - 16), 24);
    }, 5s)) << "Down did not select the first entry";
    xt::save_png(shot, artifacts() / "program-menu-keyboard.png");
    xt::key("Return");
    ASSERT_TRUE(eventually([] { return !open_menu_window(); }, 5s));
    ASSERT_TRUE(lock_takes_the_keyboard()) << q.err();

    ASSERT_TRUE(choose(Entry::last, "program-menu-keyboard-lock.png"));
    EXPECT_EQ(q.wait_for_exit(10s), 0) << q.err();
    EXPECT_TRUE(keyboard_free());
    EXPECT_EQ(toolkit_complaints(q.err()), std::vector<std::string>{});
}

TEST(Program, WithoutADisplayItSaysWhyAndEnds) {
    Home home("no-display");
    Quellkey q(home, {}, {"DISPLAY"});
    EXPECT_EQ(q.wait_for_exit(20s), 1);
    EXPECT_EQ(q.err(), "error while building Quellkey: cannot open the display (DISPLAY is not set)\n");
}

}  // namespace
}  // namespace qk::app
