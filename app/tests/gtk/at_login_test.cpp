// The program started at login, run in this process as start-up builds it (its dispatcher,
// its embedded pages, its panel and tray) on the real runtime, on the tier's desktop with a
// system tray, with time on a clock the test moves: what must not happen is checked once
// the event that would make it happen has been handled. Nothing shows but the icon once
// the panel's page has finished its own start-up and every delay the program took meanwhile
// has run out, and nothing but the icon has shown in between; an open panel stays beside
// the tray menu that takes the keyboard, while the menu is open and after it closed, with
// the clock run past the panel's fade.
//
// A process holds one program, which a test that shows a window changes for good: ctest
// runs each test in a process of its own, and a test that needs the program as start-up
// left it says so when another used it first.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fixture.hpp"
#include "program_in_process.hpp"
#include "runtime/clock.hpp"
#include "runtime/gtk.hpp"
#include "shell/welcome.h"
#include "x_tools.hpp"

// GtkPlug, the tray icon's window; Xlib, which comes with it, names a type Status, which
// the runtime also does.
#include <gtk/gtkx.h>
#undef Status

namespace qk::app::testing {
namespace {

using namespace std::chrono_literals;
namespace xt = qk::test::x;
using runtime::gtk::testing::eventually;

// The web views that start-up built, and how many of them have finished loading their page.
// Counted by a handler connected after the runtime's own, so a view counts once the
// program's handler of the same load has returned.
struct StartPages {
    std::atomic<int> built{0};
    std::atomic<int> loaded{0};
};

void count_finished_load(WebKitWebView*, WebKitLoadEvent load, gpointer data) {
    if (load == WEBKIT_LOAD_FINISHED) ++static_cast<StartPages*>(data)->loaded;
}

// Every top-level window of the program that the toolkit has put on the screen, by its
// title, however briefly it stayed: one that a fade hid again is seen here, where the
// windows' state at the end no longer tells it. The tray icon's window is no top-level
// one: it lives inside the system tray's.
struct Mapped {
    std::mutex m;
    std::vector<std::string> windows;
    std::vector<std::string> all() {
        std::lock_guard lock(m);
        return windows;
    }
};

gboolean note_mapped(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    GObject* object = static_cast<GObject*>(g_value_get_object(&params[0]));
    if (!GTK_IS_WINDOW(object) || GTK_IS_PLUG(object) || !gtk_widget_is_toplevel(GTK_WIDGET(object))) return TRUE;
    const char* title = gtk_window_get_title(GTK_WINDOW(object));
    auto* mapped = static_cast<Mapped*>(data);
    std::lock_guard lock(mapped->m);
    mapped->windows.push_back(std::string(G_OBJECT_TYPE_NAME(object)) + " \"" + (title ? title : "") + "\"");
    return TRUE;  // stays for the life of the process
}

struct Program {
    // Time for the program from before its start, so nothing it puts off escapes the test.
    std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
    ProgramInProcess running;
    StartPages pages;
    Mapped mapped;
    std::string started_for;  // the test that asked for the program first
};

std::string this_test() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

Program* started_program = nullptr;  // once a test has asked for it

Program& program() {
    static Program* p = [] {
        auto* made = new Program;
        made->started_for = this_test();
        // Kept for the life of the process, as the program is.
        new runtime::ClockOverride(made->clock);
        made->running = start_program_at_login("qk-at-login", [made](runtime::AppBuilder& builder) {
            // Start-up runs on the event-loop thread and builds its windows, whose pages can
            // only finish loading once it has returned: every view is counted before its load ends.
            builder.setup = [setup = std::move(builder.setup), pages = &made->pages,
                             mapped = &made->mapped](runtime::App app) {
                // Before start-up has built a window: every map of one is seen.
                g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, note_mapped, mapped, nullptr);
                runtime::Status done = setup(app);
                GList* windows = gtk_window_list_toplevels();
                for (GList* w = windows; w; w = w->next) {
                    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
                    if (!child || !WEBKIT_IS_WEB_VIEW(child)) continue;
                    ++pages->built;
                    g_signal_connect_after(child, "load-changed", G_CALLBACK(count_finished_load), pages);
                }
                g_list_free(windows);
                return done;
            };
        });
        started_program = made;
        return made;
    }();
    return *p;
}

runtime::gtk::Gtk& gtk() { return *program().running.gtk; }

bool shown(const std::string& label) { return gtk().window_is_visible(label).value_or(false); }

bool inside(const xt::Geometry& inner, const xt::Geometry& outer) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// The centre of the icon, once it sits in the tray and the tray has laid itself out: the
// tray (trayer, at the bottom right of the 1280 x 800 screen) grows by the icon it takes in
// and moves left by as much, so until both are done the icon sticks out of the tray's
// window or the tray's window out of the screen.
std::optional<std::pair<int, int>> icon_centre() {
    xt::Geometry icon;
    if (!eventually([&] {
            auto rect = gtk().tray_rect("main");
            if (!rect.ok() || !*rect) return false;
            const auto at = std::get<runtime::PhysicalPositionF>((**rect).position);
            const auto size = std::get<runtime::PhysicalSizeF>((**rect).size);
            icon = {static_cast<int>(at.x), static_cast<int>(at.y), static_cast<int>(size.width),
                    static_cast<int>(size.height)};
            if (icon.width <= 1) return false;
            for (const xt::Found& f : xt::all_windows()) {
                if (f.class_name != "panel" || f.name != "panel") continue;
                auto tray = xt::geometry(f.id);
                if (tray && inside(icon, *tray) && inside(*tray, xt::Geometry{0, 0, 1280, 800})) return true;
            }
            return false;
        }, 20s))
        return std::nullopt;
    return std::pair{icon.x + icon.width / 2, icon.y + icon.height / 2};
}

// Whether another client could take the keyboard now; gives it back at once.
bool keyboard_free() {
    if (!xt::grab_keyboard()) return false;
    xt::ungrab_keyboard();
    return true;
}

bool menu_open() { return gtk().tray_menu_open("main").value_or(false); }

// Moves the pointer within the panel and waits until its page has seen the move: the
// program has then had every earlier event the server gave it.
::testing::AssertionResult panel_had_everything_before() {
    auto moves = [] {
        auto r = gtk().evaluate("main", "return window.__moves;");
        return r.ok() && r->is_number_integer() ? r->get<int>() : -1;
    };
    auto window = gtk().x_window("main");
    auto g = window.ok() && *window ? xt::geometry(*window) : std::nullopt;
    if (!g) return ::testing::AssertionFailure() << "the panel has no window on screen";
    const int before = moves();
    if (before < 0) return ::testing::AssertionFailure() << "the panel's page counts no moves";
    xt::move_pointer(g->x + g->width / 2 + before % 2, g->y + g->height / 2);
    if (!eventually([&] { return moves() > before; })) return ::testing::AssertionFailure() << "the move never came";
    return ::testing::AssertionSuccess();
}

// Waits until the panel's page has finished its own start-up, which runs after its load:
// it asks the program for its state, subscribes to its events, pushes the lock preferences
// and fits the window, and marks the page ready last. Some of those commands it does not
// wait for, so a command asked afterwards, whose reply comes only once every earlier one
// of the page's has been handled on the event loop, closes it.
::testing::AssertionResult panel_page_started() {
    if (!eventually([] {
            auto r = gtk().evaluate("main", "return document.documentElement.dataset.ready === 'true';");
            return r.ok() && *r == true;
        }, 30s))
        return ::testing::AssertionFailure() << "the panel's page never finished its start-up";
    auto after = gtk().evaluate("main", "await window.__QK_RUNTIME__.invoke('panel_layout', {}); return true;");
    if (!after.ok()) return ::testing::AssertionFailure() << "a command after the start-up failed: " << after.error();
    return ::testing::AssertionSuccess();
}

// Longer than any delay the program takes before it acts on its own (fractions of a second
// to a few seconds); the background checks that wait longer are not started here.
constexpr auto kLongAfterStartUp = std::chrono::hours(1);

TEST(AtLogin, OnlyTheIconAppears) {
    ASSERT_EQ(program().started_for, this_test())
        << "another test used the program first; run this one in a process of its own (--gtest_filter), as ctest does";
    ASSERT_TRUE(eventually([] { return gtk().tray_embedded("main").value_or(false); }, 20s))
        << "the tray never showed the icon";
    StartPages& pages = program().pages;
    ASSERT_GE(pages.built.load(), 1) << "start-up built no panel";
    // A window that start-up meant to show is shown once its page has loaded.
    ASSERT_TRUE(eventually([&] { return pages.loaded.load() >= pages.built.load(); }, 30s))
        << pages.loaded.load() << " of " << pages.built.load() << " pages loaded";
    // Or once the panel's page has asked for what it shows at its own start-up.
    ASSERT_TRUE(panel_page_started());
    // Or later: whatever the program put off on the clock meanwhile has come and been done.
    ASSERT_TRUE(program().clock->run_for(kLongAfterStartUp)) << "the program's delayed work never settled";
    for (const std::string& label : gtk().window_labels()) EXPECT_FALSE(shown(label)) << label << " is shown";
    EXPECT_EQ(program().mapped.all(), std::vector<std::string>{}) << "shown since the start, even if hidden again";
    auto marker = welcomed_marker_path(gtk().app());
    ASSERT_TRUE(marker);
    EXPECT_FALSE(std::filesystem::exists(*marker));
}

// Until a lock begins, the menu is a keyboard menu as any desktop menu is, and an open
// panel stays beside it: the menu's hold on the keyboard takes the panel's focus only until
// it closes. A panel that lost its focus would have been told it is closing and be hidden
// once its fade ended.
TEST(AtLogin, AnOpenPanelStaysBesideTheMenuThatTakesTheKeyboard) {
    runtime::VirtualClock* clock = program().clock.get();
    // The panel is clicked open once its page is ready for it.
    ASSERT_TRUE(panel_page_started());
    auto centre = icon_centre();
    ASSERT_TRUE(centre);

    xt::click(centre->first, centre->second, 1);
    ASSERT_TRUE(eventually([] { return shown("main"); })) << "a left click on the icon did not show the panel";
    // The panel has the keyboard's focus, as its page knows it.
    ASSERT_TRUE(eventually([] {
        auto r = gtk().evaluate("main", "return document.hasFocus();");
        return r.ok() && *r == true;
    })) << "the panel never got the focus";
    // The page's own count of the pointer's moves and of the closings it is told of; both
    // reach the page in the order the program sent them, before a later script's reply.
    auto listening = gtk().evaluate("main",
                                    "window.__moves = 0; window.__closings = 0;"
                                    "addEventListener('mousemove', () => { window.__moves += 1; });"
                                    "await window.__QK_RUNTIME__.listen('panel-closing', () => { window.__closings += 1; });"
                                    "return true;");
    ASSERT_TRUE(listening.ok()) << listening.error();
    auto closings = [] {
        auto r = gtk().evaluate("main", "return window.__closings;");
        return r.ok() && r->is_number_integer() ? r->get<int>() : -1;
    };
    const auto past_the_fade = 1s;

    xt::click(centre->first, centre->second, 3);
    ASSERT_TRUE(eventually(menu_open)) << "a right click on the icon did not open the menu";
    EXPECT_FALSE(keyboard_free()) << "the open menu holds the keyboard";
    // The grab took the panel's focus as the menu opened, before this.
    ASSERT_TRUE(runtime::gtk::testing::tray_menu_had_everything_before(gtk(), "main", "quit", "lock-60"));
    ASSERT_TRUE(clock->run_for(past_the_fade));
    EXPECT_EQ(closings(), 0) << "the menu's keyboard closed the panel";
    ASSERT_TRUE(shown("main")) << "the menu's keyboard hid the panel";

    xt::key("Escape");
    ASSERT_TRUE(eventually([] { return !menu_open(); })) << "Escape did not close the menu";
    // The panel has its focus back from the closed menu's grab, before this.
    ASSERT_TRUE(panel_had_everything_before());
    ASSERT_TRUE(clock->run_for(past_the_fade));
    EXPECT_EQ(closings(), 0) << "closing the menu closed the panel";
    EXPECT_TRUE(shown("main")) << "closing the menu hid the panel";
    EXPECT_TRUE(keyboard_free());
}

}  // namespace
}  // namespace qk::app::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int failed = RUN_ALL_TESTS();
    // Listing the tests starts no program.
    std::error_code ec;
    if (qk::app::testing::started_program)
        std::filesystem::remove_all(qk::app::testing::started_program->running.home, ec);
    // Detached program threads may still run: end without static destructors.
    std::fflush(nullptr);
    std::_Exit(failed);
}
