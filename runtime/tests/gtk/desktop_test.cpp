// What the runtime takes from the desktop: the tray icon in the system tray (trayer), the
// monitors GDK lists, and the start-at-login entry.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "fixture.hpp"
#include "runtime/xdg.hpp"
#include "x_tools.hpp"

namespace qk::runtime::gtk::testing {
namespace {

using namespace std::chrono_literals;
namespace xt = qk::test::x;

Image solid(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Image img;
    img.width = img.height = 22;
    for (unsigned i = 0; i < 22 * 22; ++i) img.rgba.insert(img.rgba.end(), {r, g, b, 255});
    return img;
}

struct TrayLog {
    std::mutex m;
    std::vector<TrayIconEvent> clicks;
    std::vector<std::string> chosen;
    bool off_loop = false;
    std::size_t count() {
        std::lock_guard lock(m);
        return clicks.size();
    }
};

struct Centre {
    int x, y;
};

Centre centre_of(const Rect& r) {
    auto p = std::get<PhysicalPositionF>(r.position);
    auto s = std::get<PhysicalSizeF>(r.size);
    return {static_cast<int>(p.x + s.width / 2), static_cast<int>(p.y + s.height / 2)};
}

class Tray : public ::testing::Test {
protected:
    static std::shared_ptr<TrayLog> log_;
    static void SetUpTestSuite() {
        log_ = std::make_shared<TrayLog>();
        TrayBuilder b;
        b.id = "main";
        b.icon = solid(255, 0, 255);
        b.tooltip = "Quellkey: keyboard unlocked";
        b.menu = {menu_item("lock-60", "Lock for 1 minute"), menu_item("lock-forever", "Lock until I unlock"),
                  menu_separator(), menu_item("quit", "Quit Quellkey")};
        b.show_menu_on_left_click = false;
        auto log = log_;
        b.on_tray_event = [log](App app, const TrayIconEvent& e) {
            std::lock_guard lock(log->m);
            log->clicks.push_back(e);
            log->off_loop = log->off_loop || !app.runtime().is_loop_thread();
        };
        b.on_menu_event = [log](App, const MenuEvent& e) {
            std::lock_guard lock(log->m);
            log->chosen.push_back(e.id);
        };
        ASSERT_TRUE(runtime().build_tray(std::move(b)).ok());
    }
    static std::optional<Rect> rect() {
        auto r = runtime().tray_rect("main");
        return r.ok() ? *r : std::nullopt;
    }
    static std::size_t chosen_count() {
        std::lock_guard lock(log_->m);
        return log_->chosen.size();
    }
    static bool menu_open() { return runtime().tray_menu_open("main").value_or(false); }
    static bool menu_closed() { return !runtime().tray_menu_open("main").value_or(true); }
    // Opens the menu with a right click on the icon.
    static ::testing::AssertionResult open_menu() {
        if (!eventually([] { return rect().has_value(); })) return ::testing::AssertionFailure() << "no icon";
        Centre c = centre_of(*rect());
        xt::click(c.x, c.y, 3);
        if (!eventually(menu_open)) return ::testing::AssertionFailure() << "the menu did not open";
        return ::testing::AssertionSuccess();
    }
    static bool drawn_selected(const char* id, const char* other) {
        return tray_menu_item_drawn_selected(runtime(), "main", id, other);
    }
    // Compared with the middle item: a key that wrongly moves the selection selects an end one.
    static ::testing::AssertionResult menu_had_everything_before() {
        return tray_menu_had_everything_before(runtime(), "main", "quit", "lock-forever");
    }
    // Whether the open menu draws its items alike, the middle one compared with both ends.
    static bool none_drawn_selected() {
        return menu_open() && !drawn_selected("lock-60", "lock-forever") && !drawn_selected("quit", "lock-forever");
    }
    // With the menu open and pointer-only: the menu's own keys neither move its selection,
    // nor choose nor close it; a click beside it still closes it, choosing nothing. The
    // pointer selects the middle item before the keys and leaves the menu after them: its
    // leaving takes that selection away only once the keys have been handled, and an item
    // still drawn selected then is one a key selected.
    static void keys_leave_the_menu_alone() {
        const std::size_t before = chosen_count();
        for (const char* step : {"Down", "Up"}) {
            SCOPED_TRACE(step);
            ASSERT_TRUE(tray_menu_had_everything_before(runtime(), "main", "lock-forever", "quit"));
            for (const char* k : {step, "Return", "Escape"}) xt::key(k);
            xt::move_pointer(40, 40);
            const bool alike = eventually(none_drawn_selected);
            if (!alike) xt::save_png(xt::grab_screen(), artifacts_dir() / "tray-menu-pointer-only.png");
            EXPECT_TRUE(alike) << "an item stayed selected after the pointer left the menu (tray-menu-pointer-only.png)";
            EXPECT_TRUE(menu_open());
            EXPECT_EQ(chosen_count(), before);
        }
        xt::click(40, 40, 1);
        ASSERT_TRUE(eventually(menu_closed));
        EXPECT_EQ(chosen_count(), before);
    }
    // A middle click on the icon, which only reports itself: once its two events are in,
    // the runtime has had every event the test made before. The menu must be closed.
    static ::testing::AssertionResult icon_had_everything_before() {
        if (!rect()) return ::testing::AssertionFailure() << "no icon";
        const std::size_t before = log_->count();
        Centre c = centre_of(*rect());
        xt::click(c.x, c.y, 2);
        if (!eventually([&] { return log_->count() >= before + 2; }))
            return ::testing::AssertionFailure() << "the middle click never came";
        return ::testing::AssertionSuccess();
    }
    // Every test leaves the menu free to take the keyboard, as the runtime starts it.
    void TearDown() override { ASSERT_TRUE(runtime().set_tray_menu_keyboard("main", true).ok()); }
};
std::shared_ptr<TrayLog> Tray::log_;

// Whether another client could take the keyboard (or the pointer) now; gives it back.
bool keyboard_free() {
    if (!xt::grab_keyboard()) return false;
    xt::ungrab_keyboard();
    return true;
}
bool pointer_free() {
    if (!xt::grab_pointer()) return false;
    xt::ungrab_pointer();
    return true;
}

TEST_F(Tray, TheIconAppearsInTheSystemTray) {
    ASSERT_TRUE(eventually([] { return runtime().tray_embedded("main").value_or(false); }));
    ASSERT_TRUE(eventually([] { return rect().has_value(); }));
    auto r = *rect();
    auto s = std::get<PhysicalSizeF>(r.size);
    EXPECT_GT(s.width, 0);
    EXPECT_GT(s.height, 0);
    Centre c = centre_of(r);
    xt::Shot shot;
    ASSERT_TRUE(eventually([&] {
        c = centre_of(*rect());  // the tray lays itself out again as icons arrive
        shot = xt::grab_screen();
        xt::save_png(shot, artifacts_dir() / "tray.png");
        return xt::near(shot.at(c.x, c.y), xt::Pixel{255, 0, 255}, 24);
    })) << "the icon's pixels are not on screen (see tray.png)";
    // Later image changes show.
    ASSERT_TRUE(runtime().set_tray_icon("main", solid(0, 200, 0)).ok());
    ASSERT_TRUE(runtime().set_tray_tooltip("main", "Quellkey: keyboard locked").ok());
    EXPECT_TRUE(eventually([&] { return xt::near(xt::grab_screen().at(c.x, c.y), xt::Pixel{0, 200, 0}, 24); }));
    ASSERT_TRUE(runtime().set_tray_icon("main", solid(255, 0, 255)).ok());
    EXPECT_FALSE(runtime().set_tray_icon("main", Image{{1, 2, 3}, 1, 1}).ok());
    EXPECT_EQ(runtime().set_tray_tooltip("nope", "x").error(), "tray icon not found: nope");
}

TEST_F(Tray, ALeftClickReportsTheIconsRectangleAndOpensNoMenu) {
    ASSERT_TRUE(eventually([] { return rect().has_value(); }));
    auto r = *rect();
    Centre c = centre_of(r);
    std::size_t before = log_->count();
    xt::click(c.x, c.y, 1);
    ASSERT_TRUE(eventually([&] { return log_->count() >= before + 2; }));
    // Nothing more of the left click comes after it: the next events are the middle click's.
    ASSERT_TRUE(icon_had_everything_before());
    std::lock_guard lock(log_->m);
    ASSERT_EQ(log_->clicks.size(), before + 4);
    EXPECT_EQ(log_->clicks[before + 2].button, MouseButton::middle);
    const auto& down = log_->clicks[before];
    const auto& up = log_->clicks[before + 1];
    EXPECT_EQ(down.kind, TrayIconEvent::Kind::click);
    EXPECT_EQ(down.button_state, MouseButtonState::down);
    EXPECT_EQ(up.kind, TrayIconEvent::Kind::click);
    EXPECT_EQ(up.button, MouseButton::left);
    EXPECT_EQ(up.button_state, MouseButtonState::up);
    EXPECT_EQ(up.id, "main");
    EXPECT_EQ(std::get<PhysicalPositionF>(up.rect.position), std::get<PhysicalPositionF>(r.position));
    EXPECT_EQ(std::get<PhysicalSizeF>(up.rect.size), std::get<PhysicalSizeF>(r.size));
    EXPECT_EQ(up.position, (PhysicalPositionF{static_cast<double>(c.x), static_cast<double>(c.y)}));
    EXPECT_FALSE(log_->off_loop);
    EXPECT_FALSE(runtime().tray_menu_open("main").value_or(true));
}

TEST_F(Tray, ARightClickOpensTheMenuAndAnItemReachesTheHandler) {
    ASSERT_TRUE(eventually([] { return rect().has_value(); }));
    Centre c = centre_of(*rect());
    std::size_t before = log_->count();
    const std::size_t chosen = chosen_count();
    xt::click(c.x, c.y, 3);
    ASSERT_TRUE(eventually([] { return runtime().tray_menu_open("main").value_or(false); }));
    {
        std::lock_guard lock(log_->m);
        ASSERT_GE(log_->clicks.size(), before + 2);
        EXPECT_EQ(log_->clicks[before + 1].button, MouseButton::right);
        EXPECT_EQ(log_->clicks[before + 1].button_state, MouseButtonState::up);
    }
    Result<ScreenRect> item = fail("");
    ASSERT_TRUE(eventually([&] { return (item = runtime().tray_menu_item_rect("main", "lock-forever")).ok(); }));
    xt::move_pointer(item->x + item->width / 2, item->y + item->height / 2);
    // On the screen, the item under the pointer drawn selected, before it is clicked.
    ASSERT_TRUE(eventually([] { return drawn_selected("lock-forever", "lock-60"); }));
    xt::save_png(xt::grab_screen(), artifacts_dir() / "tray-menu.png");
    xt::click(item->x + item->width / 2, item->y + item->height / 2, 1);
    ASSERT_TRUE(eventually([&] { return chosen_count() > chosen; }));
    std::lock_guard lock(log_->m);
    EXPECT_EQ(std::vector<std::string>(log_->chosen.begin() + static_cast<long>(chosen), log_->chosen.end()),
              (std::vector<std::string>{"lock-forever"}));
    EXPECT_FALSE(runtime().tray_menu_open("main").value_or(true));
}

// The menu is worked by the pointer alone: it opens, and an item is chosen, while another
// client holds the keyboard (as a keyboard lock does), and it never takes the keyboard.
TEST_F(Tray, TheMenuWorksWhileAnotherClientHoldsTheKeyboard) {
    ASSERT_TRUE(eventually([] { return rect().has_value(); }));
    Centre c = centre_of(*rect());
    ASSERT_TRUE(xt::grab_keyboard());
    xt::click(c.x, c.y, 3);
    ASSERT_TRUE(eventually([] { return runtime().tray_menu_open("main").value_or(false); }));
    Result<ScreenRect> item = fail("");
    ASSERT_TRUE(eventually([&] { return (item = runtime().tray_menu_item_rect("main", "quit")).ok(); }));
    xt::save_png(xt::grab_screen(), artifacts_dir() / "tray-menu-during-lock.png");
    std::size_t before;
    {
        std::lock_guard lock(log_->m);
        before = log_->chosen.size();
    }
    xt::click(item->x + item->width / 2, item->y + item->height / 2, 1);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(log_->m);
        return log_->chosen.size() == before + 1;
    }));
    {
        std::lock_guard lock(log_->m);
        EXPECT_EQ(log_->chosen.back(), "quit");
    }
    EXPECT_FALSE(runtime().tray_menu_open("main").value_or(true));
    // The keyboard was held by the test all along: taking it again still works.
    xt::ungrab_keyboard();
    EXPECT_TRUE(xt::grab_keyboard());
    xt::ungrab_keyboard();
}

TEST_F(Tray, AClickBesideTheMenuClosesItAndChoosesNothing) {
    ASSERT_TRUE(eventually([] { return rect().has_value(); }));
    Centre c = centre_of(*rect());
    std::size_t chosen;
    {
        std::lock_guard lock(log_->m);
        chosen = log_->chosen.size();
    }
    xt::click(c.x, c.y, 3);
    ASSERT_TRUE(eventually([] { return runtime().tray_menu_open("main").value_or(false); }));
    // While open (and allowed to), the menu holds the pointer and the keyboard.
    EXPECT_FALSE(pointer_free());
    EXPECT_FALSE(keyboard_free());
    xt::click(40, 40, 1);
    ASSERT_TRUE(eventually([] { return !runtime().tray_menu_open("main").value_or(true); }));

    // A click on the icon while the menu is open closes it, and is no click of its own.
    xt::click(c.x, c.y, 3);
    ASSERT_TRUE(eventually([] { return runtime().tray_menu_open("main").value_or(false); }));
    std::size_t clicks = log_->count();
    xt::click(c.x, c.y, 1);
    ASSERT_TRUE(eventually([] { return !runtime().tray_menu_open("main").value_or(true); }));
    ASSERT_TRUE(icon_had_everything_before());
    EXPECT_FALSE(runtime().tray_menu_open("main").value_or(true));
    std::lock_guard lock(log_->m);
    ASSERT_EQ(log_->clicks.size(), clicks + 2) << "the left click on the icon counted as one of its own";
    EXPECT_EQ(log_->clicks[clicks].button, MouseButton::middle);
    EXPECT_EQ(log_->chosen.size(), chosen);
}

// A click as a handler sees it, in words; the button state belongs to clicks only.
std::string in_words(const TrayIconEvent& e) {
    const char* kinds[] = {"click", "double", "enter", "move", "leave"};
    const char* buttons[] = {"left", "right", "middle"};
    std::string text = std::string(kinds[static_cast<int>(e.kind)]) + " " + buttons[static_cast<int>(e.button)];
    if (e.kind == TrayIconEvent::Kind::click) text += e.button_state == MouseButtonState::up ? " up" : " down";
    return text;
}

// Only the three buttons a tray knows are clicks of the icon: a mouse's side buttons
// (8, 9) are nothing, least of all a left click. A double click comes as it happens:
// press, release, press, the double click, release.
TEST_F(Tray, SideButtonsAreNoClickAndADoubleClickComesAsItHappens) {
    ASSERT_TRUE(eventually([] { return rect().has_value(); }));
    Centre c = centre_of(*rect());
    auto seen_since = [](std::size_t from) {
        std::lock_guard lock(log_->m);
        std::vector<std::string> out;
        for (std::size_t i = from; i < log_->clicks.size(); ++i) out.push_back(in_words(log_->clicks[i]));
        return out;
    };

    std::size_t before = log_->count();
    for (int side : {8, 9}) {
        xt::click(c.x, c.y, side);
        std::this_thread::sleep_for(500ms);  // apart: no double click of its own
    }
    // What the side buttons brought comes before the middle click; anything after it would
    // be among what the double click below brings.
    xt::click(c.x, c.y, 2);
    ASSERT_TRUE(eventually([&] { return log_->count() >= before + 2; }));
    EXPECT_EQ(seen_since(before), (std::vector<std::string>{"click middle down", "click middle up"}));
    EXPECT_TRUE(menu_closed());

    // A double click at a person's pace: each click 40 ms long, 100 ms apart.
    before = log_->count();
    xt::move_pointer(c.x, c.y);
    for (int i = 0; i < 2; ++i) {
        if (i) std::this_thread::sleep_for(100ms);
        xt::press(1);
        std::this_thread::sleep_for(40ms);
        xt::release(1);
    }
    const std::vector<std::string> double_click = {"click left down", "click left up", "click left down",
                                                   "double left", "click left up"};
    eventually([&] { return seen_since(before).size() >= double_click.size(); });
    ASSERT_TRUE(icon_had_everything_before());
    std::vector<std::string> then_middle = double_click;
    then_middle.insert(then_middle.end(), {"click middle down", "click middle up"});
    EXPECT_EQ(seen_since(before), then_middle);
    EXPECT_TRUE(menu_closed());
}

// While it may take the keyboard, the open menu is a keyboard menu: Down and Up move
// through the items (round the ends), Enter chooses, Escape closes.
TEST_F(Tray, TheMenuIsWorkedByTheKeyboardWhileItMayTakeIt) {
    struct Case {
        std::vector<const char*> keys;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {{"Down", "Return"}, "lock-60"},
        {{"Down", "Down", "Return"}, "lock-forever"},
        {{"Up", "Return"}, "quit"},
        {{"Up", "Down", "Return"}, "lock-60"},
        {{"Return", "Escape"}, std::nullopt},  // Enter with nothing selected chooses nothing
        {{"Down", "Escape"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<std::string>(c.keys.begin(), c.keys.end())));
        ASSERT_TRUE(open_menu());
        xt::move_pointer(40, 40);  // off the menu: the pointer selects nothing
        const std::size_t before = chosen_count();
        for (const char* k : c.keys) xt::key(k);
        // The item's choice is handed on as the menu closes, in the same turn of the loop.
        ASSERT_TRUE(eventually(menu_closed));
        std::lock_guard lock(log_->m);
        if (c.chosen) {
            ASSERT_EQ(log_->chosen.size(), before + 1);
            EXPECT_EQ(log_->chosen.back(), *c.chosen);
        } else {
            EXPECT_EQ(log_->chosen.size(), before);
        }
    }
    // A closed menu has given the keyboard and the pointer back.
    EXPECT_TRUE(keyboard_free());
    EXPECT_TRUE(pointer_free());

    // The selection as a user sees it.
    ASSERT_TRUE(open_menu());
    xt::move_pointer(40, 40);
    xt::key("Down");
    xt::key("Down");
    // Not compared with "lock-60", which the first Down selects: the screen between the two
    // keys would pass.
    EXPECT_TRUE(eventually([] { return drawn_selected("lock-forever", "quit"); }))
        << "the selected item looks like the others (tray-menu-keyboard.png)";
    xt::save_png(xt::grab_screen(), artifacts_dir() / "tray-menu-keyboard.png");
    xt::key("Escape");
    ASSERT_TRUE(eventually(menu_closed));
}

// While a lock arms or runs the menu may not take the keyboard: it opens and is worked by
// the pointer alone, and keys are not its own.
TEST_F(Tray, WithoutTheKeyboardTheMenuIsWorkedByThePointerAlone) {
    ASSERT_TRUE(runtime().set_tray_menu_keyboard("main", false).ok());
    ASSERT_TRUE(open_menu());
    EXPECT_FALSE(pointer_free());
    EXPECT_TRUE(keyboard_free());
    keys_leave_the_menu_alone();
}

// A window of ours that has the focus (the panel, say) stays beside the menu: the menu's
// hold on the keyboard is no loss of focus to anyone else. And keys typed into that window
// while the menu is pointer-only do not work the menu.
TEST_F(Tray, AFocusedWindowOfOursBesideTheMenu) {
    auto lost = std::make_shared<std::atomic<int>>(0);
    WindowBuilder b;
    b.label = "main";
    b.inner_size = {200, 150};
    b.position = LogicalPosition{50, 50};
    b.on_window_event = [lost](Window, const WindowEvent& e) {
        if (e.kind == WindowEvent::Kind::focused && !e.focused) ++*lost;
    };
    // The page counts the pointer's moves over it: once it has one, the window has had every
    // event before it.
    b.initialization_scripts = {"window.__moves = 0; addEventListener('mousemove', () => window.__moves++, true);"};
    ASSERT_TRUE(open_window(b).ok());
    const unsigned long id = runtime().x_window("main").value_or(0);
    ASSERT_TRUE(eventually([&] { return xt::focused_window() == id; }));
    auto window_had_everything_before = [] {
        auto moves = [] {
            auto r = runtime().evaluate("main", "return window.__moves;");
            return r.ok() && r->is_number_integer() ? r->get<int>() : -1;
        };
        const int before = moves();
        xt::move_pointer(100 + before % 2, 100);
        return eventually([&] { return moves() > before; });
    };

    ASSERT_TRUE(open_menu());
    // The menu's grab took the window's focus as the menu opened, before this.
    ASSERT_TRUE(menu_had_everything_before());
    EXPECT_EQ(lost->load(), 0) << "the menu's keyboard counted as the window losing the focus";
    xt::key("Escape");
    ASSERT_TRUE(eventually(menu_closed));
    ASSERT_TRUE(window_had_everything_before());
    EXPECT_EQ(lost->load(), 0);

    ASSERT_TRUE(runtime().set_tray_menu_keyboard("main", false).ok());
    ASSERT_TRUE(open_menu());
    keys_leave_the_menu_alone();
    close_all_windows();
}

// The menu's hold on the keyboard only puts a window's focus loss off. When the focus went
// to another program while the menu was open, the window hears of the loss as the menu
// closes (a panel then hides); when nothing took the focus, the window hears only that it
// has the focus again.
TEST_F(Tray, AFocusLossWhileTheMenuHoldsTheKeyboardComesWhenItCloses) {
    struct Case {
        const char* name;
        bool focus_elsewhere;
        std::vector<std::string> after_close;
    };
    const Case cases[] = {
        {"another program took the focus", true, {"focus-lost"}},
        {"nothing took the focus", false, {"focused"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Seen {
            std::mutex m;
            std::vector<std::string> focus;
            std::vector<PhysicalPosition> moves;
            std::vector<std::string> since(std::size_t from) {
                std::lock_guard lock(m);
                return {focus.begin() + static_cast<std::ptrdiff_t>(from), focus.end()};
            }
            bool moved_to(PhysicalPosition p) {
                std::lock_guard lock(m);
                return std::find(moves.begin(), moves.end(), p) != moves.end();
            }
        };
        auto seen = std::make_shared<Seen>();
        // Whatever happens, the next case (and test) starts without these windows.
        struct Cleanup {
            unsigned long other = 0;
            ~Cleanup() {
                if (other) xt::destroy_window(other);
                close_all_windows();
            }
        } cleanup;
        WindowBuilder b;
        b.label = "main";
        b.inner_size = {200, 150};
        b.position = LogicalPosition{50, 50};
        b.on_window_event = [seen](Window, const WindowEvent& e) {
            std::lock_guard lock(seen->m);
            if (e.kind == WindowEvent::Kind::focused) seen->focus.push_back(e.focused ? "focused" : "focus-lost");
            if (e.kind == WindowEvent::Kind::moved) seen->moves.push_back(e.position);
        };
        ASSERT_TRUE(open_window(b).ok());
        ASSERT_TRUE(eventually([&] { return seen->since(0) == std::vector<std::string>{"focused"}; }))
            << ::testing::PrintToString(seen->since(0));
        const unsigned long id = runtime().x_window("main").value_or(0);
        ASSERT_TRUE(eventually([&] { return xt::focused_window() == id; }));

        ASSERT_TRUE(open_menu());
        ASSERT_FALSE(keyboard_free()) << "the menu does not hold the keyboard";
        if (c.focus_elsewhere) {
            cleanup.other = xt::map_window(500, 100, 200, 150);
            ASSERT_NE(cleanup.other, 0UL) << "the other program's window did not show";
            xt::set_focus(cleanup.other);
            ASSERT_EQ(xt::input_focus(), cleanup.other);
        }
        // The focus the menu's grab took, and the focus given away meanwhile, have reached the
        // runtime before the pointer's move onto the menu.
        ASSERT_TRUE(menu_had_everything_before());
        EXPECT_EQ(seen->since(1), std::vector<std::string>{}) << "reported while the menu was open";
        xt::key("Escape");
        ASSERT_TRUE(eventually(menu_closed));
        // The menu's grab ended as it closed, and the window moves only at the program's next
        // request: the window hears of the move after whatever focus change the grab's end
        // brought it.
        const PhysicalPosition aside{70, 60};
        ASSERT_TRUE(runtime().set_window_position("main", aside).ok());
        ASSERT_TRUE(eventually([&] { return seen->moved_to(aside); })) << "the window never moved";
        EXPECT_EQ(seen->since(1), c.after_close);
    }
}

// A lock that begins while the menu is open withdraws the keyboard: the menu closes and
// gives back everything it held before the call returns, so the lock's grab finds both free.
TEST_F(Tray, WithdrawingTheKeyboardClosesAnOpenMenuAndFreesItsGrabs) {
    ASSERT_TRUE(open_menu());
    ASSERT_FALSE(keyboard_free());
    ASSERT_TRUE(runtime().set_tray_menu_keyboard("main", false).ok());
    EXPECT_TRUE(menu_closed());
    EXPECT_TRUE(keyboard_free());
    EXPECT_TRUE(pointer_free());
    // Withdrawn again (arming, then locked), a menu opened meanwhile stays open.
    ASSERT_TRUE(open_menu());
    ASSERT_TRUE(runtime().set_tray_menu_keyboard("main", false).ok());
    EXPECT_TRUE(menu_open());
    xt::click(40, 40, 1);
    ASSERT_TRUE(eventually(menu_closed));
}

TEST(Monitors, OneScreenIsOneMonitor) {
    auto ms = runtime().monitors();
    ASSERT_TRUE(ms.ok()) << ms.error();
    ASSERT_EQ(ms->size(), 1u);
    const Monitor& m = (*ms)[0];
    EXPECT_EQ(m.position, (PhysicalPosition{0, 0}));
    EXPECT_EQ(m.size, (PhysicalSize{1280, 800}));
    EXPECT_EQ(m.scale_factor, 1.0);
    // The tray panel keeps its strip at the bottom.
    EXPECT_EQ(m.work_area_position, (PhysicalPosition{0, 0}));
    EXPECT_EQ(m.work_area_size.width, 1280u);
    EXPECT_LT(m.work_area_size.height, 800u);
    auto primary = runtime().primary_monitor();
    ASSERT_TRUE(primary.ok() && primary->has_value());
    EXPECT_EQ(**primary, m);
    EXPECT_EQ(*runtime().monitor_from_point(1279, 799), std::optional<Monitor>(m));
    EXPECT_EQ(*runtime().monitor_from_point(1280, 10), std::nullopt);
}

TEST(Autostart, EnableQueryDisable) {
    // The runtime's config home is a temporary folder of this test process.
    auto entry = autostart_entry_path(temp_home() / "config", "app.quellkey.desktop");
    EXPECT_FALSE(runtime().autostart_is_enabled().value_or(true));
    ASSERT_TRUE(runtime().autostart_enable().ok());
    EXPECT_TRUE(runtime().autostart_is_enabled().value_or(false));
    std::ifstream in(entry);
    std::stringstream text;
    text << in.rdbuf();
    auto exe = current_executable();
    ASSERT_TRUE(exe.ok());
    EXPECT_NE(text.str().find("Exec=\"" + exe->string() + "\" \"--autostart\"\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("Name=Quellkey\n"), std::string::npos);
    ASSERT_TRUE(runtime().autostart_enable().ok());  // again: still one entry, still on
    EXPECT_TRUE(runtime().autostart_is_enabled().value_or(false));
    ASSERT_TRUE(runtime().autostart_disable().ok());
    EXPECT_FALSE(runtime().autostart_is_enabled().value_or(true));
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_TRUE(runtime().autostart_disable().ok());
}

}  // namespace
}  // namespace qk::runtime::gtk::testing
