/*
 * Exercises the headless runtime, which keeps windows, monitors and a tray icon as records instead
 * of showing them and logs what the app asks of it. Each test starts a Headless with the shared
 * test configuration and acts through its App handle, as the program would. It then reads back
 * records such as h->window, h->tray and the emissions to check the outcome. Handlers run on the
 * loop thread, so a test drains the loop before reading what a handler collected. Failures are
 * injected per operation, optionally for one label, with fail_on, and removed with clear_failures.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "runtime/headless.hpp"
#include "test_config.hpp"

namespace qk::runtime::headless {
namespace {
namespace fs = std::filesystem;

// Two monitors side by side: A at the origin, 1920×1080 at scale 1.0, and B starting at physical x
// = 1920, 2560×1440 at scale 1.5. The 40 comes off each work area's height, as the monitor test
// shows for B (1440 − 40 = 1400).
Options two_monitors() {
    Options o;
    o.monitors = {make_monitor(0, 0, 1920, 1080, 1.0, 40, "A"), make_monitor(1920, 0, 2560, 1440, 1.5, 40, "B")};
    return o;
}

// Each flag set here is the opposite of its default (see the defaults test), so a flag lost on the
// way into the record shows up as a mismatch.
WindowBuilder every_setting() {
    WindowBuilder b;
    b.label = "island-1";
    b.page = "island.html";
    b.title = "Quellkey";
    b.inner_size = {480, 96};
    b.position = LogicalPosition{2000, 8};
    b.visible = false;
    b.decorations = false;
    b.transparent = true;
    b.always_on_top = true;
    b.skip_taskbar = true;
    b.resizable = false;
    b.maximizable = false;
    b.shadow = false;
    b.focused = false;
    b.visible_on_all_workspaces = true;
    b.background_colour = Colour{0x15, 0x12, 0x0F, 255};
    b.initialization_scripts = {"window.__QK_ISLAND = { platform: 'windows', notch: false, prefs: {} };"};
    return b;
}

// The builder is stored whole, so every field, including center which is left at its default, must
// equal a fresh every_setting().
TEST(HeadlessWindows, BuilderSettingsAreKeptAsGiven) {
    auto h = Headless::start({}, testing::test_config(), two_monitors());
    App app = h->app();
    ASSERT_TRUE(app.build_window(every_setting()).ok());
    auto w = h->window("island-1");
    ASSERT_TRUE(w);
    // A reference into the headless record, not a copy made by the App.
    const auto& b = w->builder;
    const auto want = every_setting();
    EXPECT_EQ(b.label, want.label);
    EXPECT_EQ(b.page, want.page);
    EXPECT_EQ(b.title, want.title);
    EXPECT_EQ(b.inner_size, want.inner_size);
    EXPECT_EQ(b.position, want.position);
    EXPECT_EQ(b.center, want.center);
    EXPECT_EQ(b.visible, want.visible);
    EXPECT_EQ(b.decorations, want.decorations);
    EXPECT_EQ(b.transparent, want.transparent);
    EXPECT_EQ(b.always_on_top, want.always_on_top);
    EXPECT_EQ(b.skip_taskbar, want.skip_taskbar);
    EXPECT_EQ(b.resizable, want.resizable);
    EXPECT_EQ(b.maximizable, want.maximizable);
    EXPECT_EQ(b.shadow, want.shadow);
    EXPECT_EQ(b.focused, want.focused);
    EXPECT_EQ(b.visible_on_all_workspaces, want.visible_on_all_workspaces);
    EXPECT_EQ(b.background_colour, want.background_colour);
    EXPECT_EQ(b.initialization_scripts, want.initialization_scripts);
    // Logical (2000, 8) lies only on the second monitor, at scale 1.5.
    EXPECT_FALSE(w->visible);
    // Position is stored in physical pixels: (2000, 8) × 1.5 = (3000, 12).
    EXPECT_EQ(w->position, (PhysicalPosition{3000, 12}));
    EXPECT_DOUBLE_EQ(*app.get_window("island-1")->scale_factor(), 1.5);
    // Outer size is the inner size scaled the same way: 480 × 1.5 = 720 and 96 × 1.5 = 144.
    EXPECT_EQ(*app.get_window("island-1")->outer_size(), (PhysicalSize{720, 144}));
}

// Other tests build windows from a plain WindowBuilder and rely on these defaults, for example
// that it is visible and takes focus when built.
TEST(HeadlessWindows, DefaultsAreTheRuntimeDefaults) {
    WindowBuilder b;
    EXPECT_TRUE(b.visible && b.decorations && b.resizable && b.maximizable && b.shadow && b.focused);
    EXPECT_FALSE(b.transparent || b.always_on_top || b.skip_taskbar || b.visible_on_all_workspaces || b.center);
}

TEST(HeadlessWindows, CentredWindowSitsInThePrimaryWorkArea) {
    auto h = Headless::start({}, testing::test_config());
    WindowBuilder b;
    b.label = "welcome";
    b.inner_size = {520, 680};
    b.center = true;
    ASSERT_TRUE(h->app().build_window(b).ok());
    // (1920 − 520) / 2 = 700 and (1040 − 680) / 2 = 180, so the expected position fits a window
    // centred in a 1920×1040 primary work area at scale 1.0.
    EXPECT_EQ(h->window("welcome")->position, (PhysicalPosition{700, 180}));
}

TEST(HeadlessWindows, LabelsMustBeValidAndUnique) {
    auto h = Headless::start({}, testing::test_config());
    App app = h->app();
    WindowBuilder b;
    b.label = "main";
    ASSERT_TRUE(app.build_window(b).ok());
    // A second build under a label already in use is refused with this message.
    EXPECT_EQ(app.build_window(b).error(), "a window with label `main` already exists");
    // A label with a space and the empty label are refused as well; only the ok flag is checked
    // for these.
    b.label = "has space";
    EXPECT_FALSE(app.build_window(b).ok());
    b.label = "";
    EXPECT_FALSE(app.build_window(b).ok());
}

TEST(HeadlessWindows, OperationsChangeTheRecord) {
    auto h = Headless::start({}, testing::test_config(), two_monitors());
    App app = h->app();
    WindowBuilder b;
    b.label = "main";
    b.visible = false;
    // Dereferencing assumes the build succeeds.
    auto w = *app.build_window(b);
    EXPECT_FALSE(*w.is_visible());
    ASSERT_TRUE(w.show());
    ASSERT_TRUE(w.set_focus());
    EXPECT_TRUE(*w.is_visible());
    EXPECT_TRUE(h->window("main")->focused);
    ASSERT_TRUE(w.set_size(LogicalSize{380, 600}));
    // Physical (1532, 440) lies left of x = 1920, so the window stays on A at scale 1.0 and the
    // logical inner size is recorded unchanged.
    ASSERT_TRUE(w.set_position(PhysicalPosition{1532, 440}));
    EXPECT_EQ(h->window("main")->inner_size, (LogicalSize{380, 600}));
    EXPECT_EQ(h->window("main")->position, (PhysicalPosition{1532, 440}));
    ASSERT_TRUE(w.set_position(PhysicalPosition{2000, 100}));  // onto the 1.5 monitor
    EXPECT_DOUBLE_EQ(*w.scale_factor(), 1.5);
    // Now on B, the logical 380×600 inner size becomes 380 × 1.5 = 570 by 600 × 1.5 = 900 physical
    // pixels.
    EXPECT_EQ(*w.outer_size(), (PhysicalSize{570, 900}));
    ASSERT_TRUE(w.hide());
    EXPECT_FALSE(*w.is_visible());
    // Hiding also clears the focused flag in the record.
    EXPECT_FALSE(h->window("main")->focused);
    EXPECT_EQ(*w.theme(), Theme::light);
    // The theme comes from the headless runtime, so set_theme changes what the window reports,
    // from light to dark.
    h->set_theme(Theme::dark);
    EXPECT_EQ(*w.theme(), Theme::dark);
}

TEST(HeadlessWindows, FailuresAreInjectedPerOperationAndTarget) {
    auto h = Headless::start({}, testing::test_config());
    App app = h->app();
    for (const char* l : {"main", "welcome"}) {
        WindowBuilder b;
        b.label = l;
        ASSERT_TRUE(app.build_window(b).ok());
    }
    // With a label, the failure hits only that window's show. Without one, as for is_visible next,
    // it hits welcome too.
    h->fail_on(Op::show, "cannot show", "main");
    h->fail_on(Op::is_visible, "cannot tell");
    EXPECT_EQ(app.get_window("main")->show().error(), "cannot show");
    EXPECT_TRUE(app.get_window("welcome")->show().ok());
    EXPECT_EQ(app.get_window("welcome")->is_visible().error(), "cannot tell");
    // Window creation can be made to fail as well.
    h->fail_on(Op::build_window, "no more windows");
    WindowBuilder b;
    b.label = "island-0";
    EXPECT_EQ(app.build_window(b).error(), "no more windows");
    // clear_failures drops every injected failure, so show on main works again.
    h->clear_failures();
    EXPECT_TRUE(app.get_window("main")->show().ok());
}

TEST(HeadlessWindows, MissingWindowsAndTraysAreErrorsNotCrashes) {
    auto h = Headless::start({}, testing::test_config());
    App app = h->app();
    // A Window or TrayIcon handle can be made for a label that does not exist. Calls through it
    // then return an error naming the label.
    Window ghost(app, "ghost");
    EXPECT_EQ(ghost.show().error(), "window not found: ghost");
    EXPECT_EQ(ghost.close().error(), "window not found: ghost");
    EXPECT_FALSE(ghost.is_visible().ok());
    EXPECT_FALSE(ghost.scale_factor().ok());
    EXPECT_FALSE(ghost.set_size({1, 1}).ok());
    EXPECT_FALSE(ghost.on_window_event([](Window, const WindowEvent&) {}).ok());
    EXPECT_FALSE(h->load_page("ghost").ok());
    TrayIcon no_tray(app, "main");
    EXPECT_EQ(no_tray.set_tooltip("x").error(), "tray icon not found: main");
    EXPECT_FALSE(no_tray.rect().ok());
    // With no tray built, tray_by_id gives an empty optional rather than a handle.
    EXPECT_FALSE(app.tray_by_id("main").has_value());
}

TEST(HeadlessWindows, CloseRaisesTheCloseRequestThenDestroys) {
    auto h = Headless::start({}, testing::test_config());
    App app = h->app();
    WindowBuilder b;
    b.label = "welcome";
    auto w = *app.build_window(b);
    std::vector<WindowEvent::Kind> seen;  // touched on the loop thread only, read after drain
    ASSERT_TRUE(w.on_window_event([&seen](Window, const WindowEvent& e) { seen.push_back(e.kind); }));
    // Building the window may already have raised events; draining and then clearing leaves only
    // those caused by close.
    h->drain();
    seen.clear();
    ASSERT_TRUE(w.close());
    h->drain();
    // close first raises close_requested and then destroys the window, raising destroyed; both are
    // seen only after the drain.
    EXPECT_EQ(seen, (std::vector{WindowEvent::Kind::close_requested, WindowEvent::Kind::destroyed}));
    // After destruction the label is gone from both get_window and window_labels.
    EXPECT_FALSE(app.get_window("welcome"));
    EXPECT_TRUE(app.window_labels().empty());
}

TEST(HeadlessWindows, FocusMovesWithEventsToBothWindows) {
    auto h = Headless::start({}, testing::test_config());
    App app = h->app();
    std::vector<std::pair<std::string, bool>> focus;  // loop thread only
    // One recorder is shared by both windows; it keeps only focus events, as pairs of window label
    // and focus flag.
    auto record = [&focus](Window w, const WindowEvent& e) {
        if (e.kind == WindowEvent::Kind::focused) focus.emplace_back(w.label(), e.focused);
    };
    WindowBuilder a;
    a.label = "main";
    a.on_window_event = record;
    ASSERT_TRUE(app.build_window(a).ok());
    WindowBuilder i;
    i.label = "overlay-0";
    i.on_window_event = record;
    ASSERT_TRUE(app.build_window(i).ok());
    h->drain();
    // Building main focuses it. Building overlay-0 takes the focus, so main first loses it and
    // then overlay-0 gains it.
    EXPECT_EQ(focus, (std::vector<std::pair<std::string, bool>>{{"main", true}, {"main", false}, {"overlay-0", true}}));
    focus.clear();
    // The result is checked without a drain, so send_window_event has run the handler by the time
    // it returns.
    ASSERT_TRUE(h->send_window_event("overlay-0", WindowEvent{WindowEvent::Kind::focused, false, {}, {}, {}, 1.0}));
    EXPECT_EQ(focus, (std::vector<std::pair<std::string, bool>>{{"overlay-0", false}}));
}

TEST(HeadlessWindows, PageLoadsReachTheHandlerWithThePageAddress) {
    auto h = Headless::start({}, testing::test_config());
    std::vector<std::pair<PageLoadKind, std::string>> loads;  // loop thread only
    WindowBuilder b;
    b.label = "main";
    b.on_page_load = [&loads](Window, const PageLoadEvent& e) { loads.emplace_back(e.kind, e.url); };
    ASSERT_TRUE(h->app().build_window(b).ok());
    // load_page raises started and then finished, and both handlers have run when it returns.
    ASSERT_TRUE(h->load_page("main"));
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0], (std::pair{PageLoadKind::started, std::string("quellkey://localhost/index.html")}));
    EXPECT_EQ(loads[1].first, PageLoadKind::finished);
}

TEST(HeadlessMonitors, ConfiguredMonitorsAndFailures) {
    auto h = Headless::start({}, testing::test_config(), two_monitors());
    App app = h->app();
    // The list comes back in the order the monitors were given in Options.
    auto list = app.monitors();
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    const Monitor& second = (*list)[1];
    EXPECT_EQ(second.position, (PhysicalPosition{1920, 0}));
    // The work area is the monitor size less 40 in height: 1440 − 40 = 1400.
    EXPECT_EQ(second.work_area_size, (PhysicalSize{2560, 1400}));
    EXPECT_DOUBLE_EQ(second.scale_factor, 1.5);
    EXPECT_EQ((*app.primary_monitor())->name, "A");
    // Physical (2000, 5) lies past x = 1920, inside B.
    EXPECT_EQ((*app.monitor_from_point(2000, 5))->name, "B");
    // A point outside every monitor is not an error: the call succeeds with an empty optional.
    EXPECT_FALSE(app.monitor_from_point(-5, 5)->has_value());

    h->fail_on(Op::monitors, "monitor query failed");
    EXPECT_EQ(app.monitors().error(), "monitor query failed");
    // With an empty monitor list and no primary, once failures are cleared, monitors() succeeds
    // empty and primary_monitor() succeeds with no value.
    h->set_monitors({}, std::nullopt);
    h->clear_failures();
    EXPECT_TRUE(app.monitors()->empty());
    EXPECT_FALSE(app.primary_monitor()->has_value());
}

// Builds an RGBA image with four bytes per pixel, every byte set to v; for example, 64×64 gives
// 16384 bytes.
Image pixels(unsigned w, unsigned h, std::uint8_t v) { return Image{std::vector<std::uint8_t>(w * h * 4, v), w, h}; }

TEST(HeadlessTray, BuiltChangedQueriedAndDriven) {
    auto h = Headless::start({}, testing::test_config());
    App app = h->app();
    std::vector<std::string> chosen;  // loop thread only
    std::vector<TrayIconEvent::Kind> clicks;
    TrayBuilder t;
    t.id = "main";
    t.icon = pixels(64, 64, 1);
    t.tooltip = "Quellkey: keyboard unlocked";
    t.menu = {menu_item("lock-60", "Lock for 1 minute"), menu_separator(), menu_item("quit", "Quit Quellkey")};
    t.show_menu_on_left_click = false;
    t.on_menu_event = [&chosen](App, const MenuEvent& e) { chosen.push_back(e.id); };
    t.on_tray_event = [&clicks](App, const TrayIconEvent& e) { clicks.push_back(e.kind); };
    ASSERT_TRUE(app.build_tray(t));
    // A second tray icon with the same id is refused with this message.
    EXPECT_EQ(app.build_tray(t).error(), "a tray icon with id `main` already exists");

    auto tray = app.tray_by_id("main");
    ASSERT_TRUE(tray);
    // Until set_tray_rect is called, rect() succeeds with no value rather than failing.
    EXPECT_FALSE(tray->rect()->has_value());
    ASSERT_TRUE(tray->set_tooltip("Quellkey: keyboard locked"));
    ASSERT_TRUE(tray->set_icon(pixels(64, 64, 2)));
    // Three bytes where 64 × 64 × 4 = 16384 are needed is refused, and the record keeps the
    // previous icon, as the checks below show.
    EXPECT_FALSE(tray->set_icon(Image{{1, 2, 3}, 64, 64}).ok());
    auto rec = h->tray("main");
    EXPECT_EQ(rec->tooltip, "Quellkey: keyboard locked");
    EXPECT_EQ(rec->icon, pixels(64, 64, 2));
    EXPECT_FALSE(rec->builder.show_menu_on_left_click);
    ASSERT_EQ(rec->builder.menu.size(), 3u);
    EXPECT_EQ(rec->builder.menu[1].kind, MenuEntry::Kind::separator);

    // Places the tray in floating-point physical coordinates; rect() then returns the position as
    // its PhysicalPositionF alternative.
    h->set_tray_rect("main", Rect{PhysicalPositionF{1800, 1045}, PhysicalSizeF{24, 30}});
    auto r = tray->rect();
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ(std::get<PhysicalPositionF>((*r)->position), (PhysicalPositionF{1800, 1045}));

    // Only ids present in the tray's menu are accepted, so "nope" fails. The handlers have already
    // run when chosen and clicks are read below without a drain.
    ASSERT_TRUE(h->choose_menu("main", "quit"));
    EXPECT_FALSE(h->choose_menu("main", "nope").ok());
    // A default TrayIconEvent with only the id set arrives as a click.
    TrayIconEvent e;
    e.id = "main";
    ASSERT_TRUE(h->click_tray(e));
    EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
    EXPECT_EQ(clicks, std::vector{TrayIconEvent::Kind::click});
}

TEST(HeadlessEvents, EmissionsAreRecordedPerTarget) {
    auto h = Headless::start({}, testing::test_config());
    App app = h->app();
    // emit reaches both main and welcome here, while emit_to reaches only the label it names.
    ASSERT_TRUE(app.emit("lock-state", Json{{"phase", "idle"}}));
    ASSERT_TRUE(app.emit_to("main", "panel-open", nullptr));
    // emissions_to lists what one target received, in the order sent.
    auto to_main = h->emissions_to("main");
    ASSERT_EQ(to_main.size(), 2u);
    EXPECT_EQ(to_main[1].event, "panel-open");
    auto to_welcome = h->emissions_to("welcome");
    ASSERT_EQ(to_welcome.size(), 1u);
    EXPECT_EQ(to_welcome[0].payload, (Json{{"phase", "idle"}}));
    // Emission can be made to fail like any other operation.
    h->fail_on(Op::emit, "emit failed");
    EXPECT_FALSE(app.emit("x", nullptr).ok());
}

// State is stored and looked up by type; this type marks one entry.
struct LockCounter {
    int n = 0;
};

TEST(HeadlessApp, StateStoreAndSetupHook) {
    AppBuilder b;
    // manage takes shared ownership of the value.
    b.manage(std::make_shared<LockCounter>(LockCounter{3}));
    bool setup_on_loop = false;
    // setup runs during Headless::start, and the flag records whether it ran on the loop thread.
    b.setup = [&setup_on_loop](App app) {
        setup_on_loop = app.runtime().is_loop_thread();
        return Status::success();
    };
    auto h = Headless::start(std::move(b), testing::test_config());
    App app = h->app();
    EXPECT_TRUE(setup_on_loop);
    EXPECT_EQ(app.state<LockCounter>().n, 3);
    // A second manage of the same type is refused, and the first value, 3, stays.
    EXPECT_FALSE(app.manage(std::make_shared<LockCounter>(LockCounter{9})));
    EXPECT_EQ(app.state<LockCounter>().n, 3);
    // try_state returns nullptr for a type that was never managed.
    EXPECT_EQ(app.try_state<std::string>(), nullptr);
    // Both come from test_config.
    EXPECT_EQ(app.version(), "1.1.0");
    EXPECT_EQ(app.identifier(), "app.quellkey.desktop");
}

TEST(HeadlessApp, SetupErrorEndsTheLoop) {
    AppBuilder b;
    b.setup = [](App) -> Status { return fail("the panel could not be created"); };
    auto h = Headless::start(std::move(b), testing::test_config());
    // A failing setup is kept as setup_error and ends the loop with exit code 1.
    EXPECT_EQ(h->setup_error(), "the panel could not be created");
    EXPECT_EQ(h->exit_code(), 1);
}

TEST(HeadlessApp, FoldersAndStartAtLogin) {
    char tmpl[] = "/tmp/qk-headless-XXXXXX";
    // mkdtemp fills in the XXXXXX in place and creates a new directory, so each run gets its own
    // home.
    fs::path home = mkdtemp(tmpl);
    Options o;
    // Both bases are taken from Options instead of the environment and point into the temporary
    // home.
    o.config_home = home / "config";
    o.data_home = home / "data";
    AppBuilder b;
    b.autostart_args = {"--autostart"};
    auto h = Headless::start(std::move(b), testing::test_config(), o);
    App app = h->app();
    // Each data folder is its base folder joined with the app identifier.
    EXPECT_EQ(*app.app_data_dir(), home / "config" / "app.quellkey.desktop");
    EXPECT_EQ(*app.local_data_dir(), home / "data" / "app.quellkey.desktop");
    EXPECT_FALSE(*app.autostart_is_enabled());
    ASSERT_TRUE(app.autostart_enable());
    EXPECT_TRUE(*app.autostart_is_enabled());
    // Enabling writes a desktop entry named after the identifier under config_home/autostart, the
    // same layout autostart_entry_path builds.
    EXPECT_TRUE(fs::exists(home / "config" / "autostart" / "app.quellkey.desktop.desktop"));
    ASSERT_TRUE(app.autostart_disable());
    EXPECT_FALSE(*app.autostart_is_enabled());
    // Injected failure messages reach the caller unchanged.
    h->fail_on(Op::autostart_enable, "Access is denied.");
    EXPECT_EQ(app.autostart_enable().error(), "Access is denied.");
    h->fail_on(Op::app_data_dir, "no folder");
    EXPECT_FALSE(app.app_data_dir().ok());
    fs::remove_all(home);
}

TEST(HeadlessApp, ExitAndRestartAreRecorded) {
    auto h = Headless::start({}, testing::test_config());
    // restart is recorded, and it also ends the loop with exit code 0.
    h->app().restart();
    EXPECT_TRUE(h->restart_requested());
    EXPECT_EQ(h->wait_for_exit(std::chrono::seconds(5)), 0);
    // A second runtime is needed because the first one has ended.
    auto h2 = Headless::start({}, testing::test_config());
    h2->app().exit(0);
    h2->app().exit(3);
    EXPECT_EQ(h2->exit_code(), 0) << "the first exit wins";
}

}  // namespace
}  // namespace qk::runtime::headless
