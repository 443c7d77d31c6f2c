#include <gtest/gtest.h>

#include <thread>

#include "shell/islands.h"
#include "shell/panel.h"
#include "shell/wall_clock.h"
#include "world.h"

namespace qk::app::testing {
namespace {

rt::Monitor monitor(int x, int y, unsigned w, unsigned h, double scale, int wx, int wy, unsigned ww, unsigned wh) {
    rt::Monitor m;
    m.position = {x, y};
    m.size = {w, h};
    m.work_area_position = {wx, wy};
    m.work_area_size = {ww, wh};
    m.scale_factor = scale;
    return m;
}

rt::Rect physical_rect(double x, double y, double w, double h) {
    return rt::Rect{rt::PhysicalPositionF{x, y}, rt::PhysicalSizeF{w, h}};
}

rt::Image one_pixel() { return rt::Image{{0, 0, 0, 255}, 1, 1}; }

// The panel and the tray icon, as start-up leaves them.
struct Desktop : World {
    explicit Desktop(std::vector<rt::Monitor> monitors = {hl::Options::default_monitor()},
                     std::optional<std::size_t> primary = 0)
        : World(std::move(monitors), primary) {
        EXPECT_TRUE(create_panel_window(app).ok());
        rt::TrayBuilder tray;
        tray.id = "main";
        tray.icon = one_pixel();
        EXPECT_TRUE(app.build_tray(tray).ok());
    }
    ~Desktop() { settle(); }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    rt::PhysicalPosition position() const { return h->window("main")->position; }
    bool visible() const { return h->window("main")->visible; }
    // Lets a fade under way end, so that the next test starts from a still panel.
    void settle() {
        std::string last;
        for (const auto& e : h->emissions_to("main"))
            if (e.event == "panel-open" || e.event == "panel-closing") last = e.event;
        if (last != "panel-closing") return;
        wait_until([&] {
            clock->advance_to_next();
            return !visible();
        });
        clock->wait_until_settled();
    }
    // Lets the 150 ms of a fade started just now pass, and its end be carried out.
    bool fade_out() const { return pass(150ms, 1); }
    std::size_t closings_seen() const { return payloads_to("main", "panel-closing").size(); }
};

std::vector<std::string> panel_events(const World& w) {
    std::vector<std::string> out;
    for (const auto& e : w.h->emissions_to("main"))
        if (e.target && *e.target == "main") out.push_back(e.event);
    return out;
}

// ---- placement --------------------------------------------------------------------------

struct PlaceCase {
    const char* name;
    std::vector<rt::Monitor> monitors;
    std::optional<rt::Rect> tray_rect;    // what the runtime reports for the icon
    std::optional<TrayAnchor> click;      // a tray click (toggle) instead of open_panel
    double height;                        // asked for with fit_panel
    rt::PhysicalPosition want;
    double room;
};

const rt::Monitor kBottomBar = monitor(0, 0, 1920, 1080, 1.0, 0, 0, 1920, 1040);
const rt::Monitor kTopBar = monitor(0, 0, 1920, 1080, 1.0, 0, 40, 1920, 1040);

// Test listings show the case by its name rather than its bytes.
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class PanelPlacement : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PanelPlacement, StandsNextToTheIconInsideTheWorkArea) {
    const PlaceCase& c = GetParam();
    Desktop d(c.monitors);
    if (c.tray_rect) d.h->set_tray_rect("main", c.tray_rect);
    fit_panel(d.app, c.height);
    if (c.click) toggle_panel(d.app, *c.click);
    else open_panel(d.app);

    EXPECT_TRUE(d.visible());
    EXPECT_EQ(d.position(), c.want);
    EXPECT_EQ(d.h->window("main")->inner_size.width, 380.0);
    const auto rooms = d.payloads_to("main", "panel-room");
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_TRUE(rooms[0].is_number_float());
    EXPECT_EQ(rooms[0].get<double>(), c.room);
    EXPECT_EQ(panel_events(d), (std::vector<std::string>{"panel-caret", "panel-room", "panel-icon-hidden", "panel-open"}));
    EXPECT_EQ(d.payloads_to("main", "panel-caret")[0], nullptr);
    EXPECT_EQ(d.payloads_to("main", "panel-icon-hidden")[0], false);
    EXPECT_EQ(panel_layout(), (PanelLayout{std::nullopt, c.room, false}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PanelPlacement,
    ::testing::Values(
        // Centre 1812 - 190 = 1622, kept to 8..1532; 1045 - 600 = 445, kept to 0..440.
        PlaceCase{"TaskbarAtTheBottom", {kBottomBar}, {}, TrayAnchor{1800, 1045, 24, 30}, 600, {1532, 440}, 1032},
        // The icon lies in the upper half: the panel hangs below it, kept to 40..480.
        PlaceCase{"TaskbarAtTheTop", {kTopBar}, {}, TrayAnchor{1800, 5, 24, 30}, 600, {1532, 40}, 1032},
        PlaceCase{"TaskbarAtTheTopLowIcon", {kTopBar}, {}, TrayAnchor{900, 60, 24, 30}, 300, {722, 90}, 1032},
        // 570 x 900 physical with a 12 px margin: x kept to 2880 - 570 - 12, y to 1560 - 900.
        PlaceCase{"ScaleOneAndAHalf",
                  {monitor(0, 0, 2880, 1620, 1.5, 0, 0, 2880, 1560)},
                  {},
                  TrayAnchor{2700, 1570, 36, 45},
                  600,
                  {2298, 660},
                  1032},
        PlaceCase{"WorkAreaNarrowerThanThePanel",
                  {monitor(0, 0, 300, 1080, 1.0, 0, 0, 300, 1040)},
                  {},
                  TrayAnchor{250, 1045, 24, 30},
                  600,
                  {8, 440},
                  1032},
        PlaceCase{"PanelTallerThanTheWorkArea", {kBottomBar}, {}, TrayAnchor{1800, 1045, 24, 30}, 2000, {1532, 0}, 1032},
        PlaceCase{"RoomNeverBelow200",
                  {monitor(0, 0, 1920, 190, 1.0, 0, 0, 1920, 150)},
                  {},
                  TrayAnchor{1800, 160, 24, 30},
                  300,
                  {1532, 0},
                  200},
        // The click lands on the second monitor, whose work area decides.
        PlaceCase{"IconOnTheSecondMonitor",
                  {kBottomBar, monitor(1920, 0, 1280, 1024, 1.0, 1920, 0, 1280, 984)},
                  {},
                  TrayAnchor{3100, 990, 24, 30},
                  500,
                  {2812, 484},
                  976},
        // Open from the menu: the icon's rectangle as the runtime reports it.
        PlaceCase{"OpenAtTheReportedIcon", {kBottomBar}, physical_rect(1800, 1045, 24, 30), {}, 600, {1532, 440}, 1032},
        PlaceCase{"OpenAtALogicalIcon",
                  {monitor(0, 0, 2880, 1620, 1.5, 0, 0, 2880, 1560)},
                  rt::Rect{rt::LogicalPosition{1800, 1046}, rt::LogicalSize{24, 30}},
                  {},
                  600,
                  {2298, 660},
                  1032},
        // No rectangle, or one 0 wide: the top right corner of the primary work area.
        PlaceCase{"NoIconRectangle", {kBottomBar}, {}, {}, 600, {1532, 0}, 1032},
        PlaceCase{"IconRectangleZeroWide", {kTopBar}, physical_rect(1800, 5, 0, 30), {}, 600, {1532, 40}, 1032},
        PlaceCase{"NoIconRectangleScaled",
                  {monitor(0, 0, 2880, 1620, 1.5, 0, 0, 2880, 1560)},
                  {},
                  {},
                  600,
                  {2298, 0},
                  1032}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PanelPlacementOnce, LayoutIsNullUntilTheFirstPlacement) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a fresh process, so no other test has placed the panel yet.
    auto check = [] {
        if (panel_layout()) return 1;
        if (panel_layout_value(panel_layout()) != nullptr) return 2;
        Desktop d;
        fit_panel(d.app, 600);
        if (panel_layout()) return 3;  // a hidden panel is not placed
        toggle_panel(d.app, TrayAnchor{1800, 1045, 24, 30});
        const rt::Json value = panel_layout_value(panel_layout());
        if (value != rt::Json::parse(R"({"caret":null,"room":1032.0,"iconHidden":false})")) return 4;
        if (value["room"].dump() != "1032.0") return 5;
        return 0;
    };
    EXPECT_EXIT(std::_Exit(check()), ::testing::ExitedWithCode(0), "");
}

// "Open Quellkey" places the panel at the icon as the runtime reports it now, not at the
// click that opened it before.
TEST(PanelPlacementOnce, OpenForgetsAnEarlierClick) {
    Desktop d({kBottomBar});
    fit_panel(d.app, 600);
    toggle_panel(d.app, TrayAnchor{900, 1045, 24, 30});
    ASSERT_EQ(d.position(), (rt::PhysicalPosition{722, 440}));
    hide_panel(d.app);
    ASSERT_TRUE(d.fade_out());
    ASSERT_TRUE(wait_until([&] { return !d.visible(); }));

    d.h->set_tray_rect("main", physical_rect(1800, 1045, 24, 30));
    open_panel(d.app);
    EXPECT_EQ(d.position(), (rt::PhysicalPosition{1532, 440}));
    hide_panel(d.app);
    ASSERT_TRUE(d.fade_out());
    ASSERT_TRUE(wait_until([&] { return !d.visible(); }));

    d.h->set_tray_rect("main", std::nullopt);
    open_panel(d.app);
    EXPECT_EQ(d.position(), (rt::PhysicalPosition{1532, 0}));
}

TEST(PanelPlacementOnce, WithoutASizeTheOuterSizeIsUsed) {
    Desktop d;
    toggle_panel(d.app, TrayAnchor{1800, 1045, 24, 30});
    const auto window = *d.app.get_window("main");
    place_panel(d.app, window, std::nullopt);  // 380 x 560 as built: 1045 - 560, kept to 0..480
    EXPECT_EQ(d.position(), (rt::PhysicalPosition{1532, 480}));
}

TEST(PanelPlacementOnce, StopsWhenTheSizeOrTheMonitorIsUnknown) {
    Desktop d;
    open_panel(d.app);  // no anchor: the primary monitor is needed
    const auto window = *d.app.get_window("main");
    const auto before = panel_layout();
    d.h->clear_records();

    d.h->fail_on(hl::Op::outer_size, "gone");
    place_panel(d.app, window, std::nullopt);
    d.h->clear_failures();
    d.h->fail_on(hl::Op::primary_monitor, "no monitors");
    place_panel(d.app, window, rt::LogicalSize{380, 700});
    d.h->clear_failures();
    d.h->set_monitors({}, std::nullopt);
    place_panel(d.app, window, rt::LogicalSize{380, 800});

    EXPECT_TRUE(d.h->calls(hl::Op::set_position).empty());
    EXPECT_TRUE(panel_events(d).empty());
    EXPECT_EQ(panel_layout(), before);
}

TEST(PanelPlacementOnce, FailedMonitorQueryAtTheIconFallsBackToThePrimary) {
    Desktop d({kBottomBar, monitor(1920, 0, 1280, 1024, 1.0, 1920, 0, 1280, 984)});
    d.h->fail_on(hl::Op::monitor_from_point, "no answer");
    fit_panel(d.app, 600);
    toggle_panel(d.app, TrayAnchor{3100, 990, 24, 30});
    // Centred on the icon, clamped into the primary work area.
    EXPECT_EQ(d.position(), (rt::PhysicalPosition{1532, 390}));
}

// ---- height -----------------------------------------------------------------------------

TEST(PanelFit, ClampsStoresAndPlacesOnlyAVisiblePanel) {
    Desktop d;
    const std::vector<std::pair<double, double>> cases = {{150, 200}, {2500, 2000}, {612.5, 612.5}, {200, 200}};
    for (const auto& [asked, stored] : cases) {
        d.h->clear_records();
        fit_panel(d.app, asked);
        EXPECT_EQ(d.h->window("main")->inner_size, (rt::LogicalSize{380, stored})) << asked;
        EXPECT_TRUE(d.h->calls(hl::Op::set_position).empty()) << "a hidden panel is not moved";
        EXPECT_TRUE(panel_events(d).empty());
    }
    open_panel(d.app);
    EXPECT_EQ(d.position(), (rt::PhysicalPosition{1532, 0}));
    d.h->clear_records();
    fit_panel(d.app, 300);
    EXPECT_EQ(d.h->calls(hl::Op::set_position).size(), 1u);
    EXPECT_EQ(panel_events(d), (std::vector<std::string>{"panel-caret", "panel-room", "panel-icon-hidden"}));
}

TEST(PanelFit, WithoutThePanelNothingChanges) {
    Desktop d;
    fit_panel(d.app, 600);
    {
        World bare;
        fit_panel(bare.app, 900);
        show_panel(bare.app);
        hide_panel(bare.app);
        EXPECT_TRUE(bare.h->emissions().empty());
    }
    toggle_panel(d.app, TrayAnchor{1800, 1045, 24, 30});
    EXPECT_EQ(d.count(hl::Op::set_size, "main"), 1u);
    // Placed 600 high: the 900 asked for without a panel was never stored.
    EXPECT_EQ(d.position(), (rt::PhysicalPosition{1532, 440}));
    EXPECT_EQ(d.h->window("main")->inner_size, (rt::LogicalSize{380, 600}));
}

// ---- showing and hiding -----------------------------------------------------------------

TEST(PanelWindow, IsBuiltHiddenWithItsSettings) {
    Desktop d;
    const auto w = d.h->window("main");
    ASSERT_TRUE(w);
    const rt::WindowBuilder& b = w->builder;
    EXPECT_EQ(b.page, "index.html");
    EXPECT_EQ(b.title, "Quellkey");
    EXPECT_EQ(b.initialization_scripts, std::vector<std::string>{"window.__QK_SHELL = 'panel';"});
    EXPECT_EQ(b.inner_size, (rt::LogicalSize{380, 560}));
    EXPECT_FALSE(b.visible);
    EXPECT_FALSE(b.decorations);
    EXPECT_TRUE(b.transparent);
    EXPECT_TRUE(b.always_on_top);
    EXPECT_TRUE(b.skip_taskbar);
    EXPECT_FALSE(b.resizable);
    EXPECT_FALSE(b.shadow);
    EXPECT_TRUE(b.maximizable && b.focused && !b.visible_on_all_workspaces);  // the runtime's defaults
    EXPECT_FALSE(w->visible);
    EXPECT_TRUE(d.h->emissions().empty());

    World other;
    other.h->fail_on(hl::Op::build_window, "no display");
    EXPECT_EQ(create_panel_window(other.app).error(), "no display");
}

TEST(PanelWindow, ShowFocusesAndHideFadesOut) {
    Desktop d;
    hide_panel(d.app);  // hidden already: nothing
    EXPECT_TRUE(panel_events(d).empty());

    open_panel(d.app);
    EXPECT_TRUE(d.visible());
    EXPECT_TRUE(d.h->window("main")->focused);
    EXPECT_EQ(d.count(hl::Op::unminimize, "main"), 1u);

    const auto start = d.clock->now();
    hide_panel(d.app);
    hide_panel(d.app);  // a fade is under way: nothing more
    const bool shown_while_fading = d.visible();
    EXPECT_TRUE(shown_while_fading) << "the page gets its 150 ms to fade";
    EXPECT_EQ(d.closings_seen(), 1u);
    ASSERT_TRUE(d.pass(149ms, 1));
    EXPECT_TRUE(d.visible()) << "still fading 149 ms on";
    ASSERT_TRUE(d.pass(1ms));
    ASSERT_TRUE(wait_until([&] { return !d.visible(); }));
    EXPECT_GE(d.clock->now() - start, 150ms);
    EXPECT_EQ(d.count(hl::Op::hide, "main"), 1u);

    // Once hidden, the next hide is a new fade only after a new show.
    hide_panel(d.app);
    EXPECT_EQ(d.closings_seen(), 1u);
    open_panel(d.app);
    hide_panel(d.app);
    EXPECT_EQ(d.closings_seen(), 2u);
    ASSERT_TRUE(d.fade_out());
    ASSERT_TRUE(wait_until([&] { return !d.visible(); }));
}

TEST(PanelWindow, AShowDuringTheFadeCancelsTheHide) {
    Desktop d;
    open_panel(d.app);
    hide_panel(d.app);
    open_panel(d.app);
    EXPECT_EQ(d.payloads_to("main", "panel-open").size(), 2u);
    // Past the end of the cancelled fade.
    ASSERT_TRUE(d.pass(250ms, 1));
    EXPECT_TRUE(d.visible());
    EXPECT_EQ(d.count(hl::Op::hide, "main"), 0u);
    // And a later hide still works.
    hide_panel(d.app);
    ASSERT_TRUE(d.fade_out());
    ASSERT_TRUE(wait_until([&] { return !d.visible(); }));
}

TEST(PanelWindow, TrayClickDuringTheFadeLetsItFinish) {
    Desktop d;
    const TrayAnchor icon{1800, 1045, 24, 30};
    toggle_panel(d.app, icon);
    EXPECT_TRUE(d.visible());
    toggle_panel(d.app, icon);  // visible: fade
    toggle_panel(d.app, icon);  // still visible while fading: hide again, which does nothing
    EXPECT_EQ(d.closings_seen(), 1u);
    EXPECT_EQ(d.payloads_to("main", "panel-open").size(), 1u);
    ASSERT_TRUE(d.fade_out());
    ASSERT_TRUE(wait_until([&] { return !d.visible(); }));
    toggle_panel(d.app, icon);  // hidden: shows again
    EXPECT_TRUE(d.visible());
}

TEST(PanelWindow, FailedVisibilityQueryCountsAsHidden) {
    Desktop d;
    fit_panel(d.app, 600);
    open_panel(d.app);
    d.h->fail_on(hl::Op::is_visible, "unknown", "main");
    hide_panel(d.app);
    EXPECT_EQ(d.closings_seen(), 0u);
    d.h->clear_records();
    toggle_panel(d.app, TrayAnchor{1800, 1045, 24, 30});  // not known visible: show at the click
    EXPECT_EQ(d.position(), (rt::PhysicalPosition{1532, 440}));
    EXPECT_EQ(d.payloads_to("main", "panel-open").size(), 1u);
    d.h->clear_failures();
}

// A show from another thread at a given time into the fade; at the fade's very end the
// show and the end race on the loop. Whatever the order, the panel ends up shown when the
// show came last.
TEST(PanelWindow, ShowRacingTheEndOfTheFadeWins) {
    Desktop d;
    fit_panel(d.app, 600);
    // Hiding the focused panel makes it lose the focus, and that event may reach the panel
    // after the racing show; with the islands "just shown" the focus rule lets it pass, so
    // only the fade and the show race here.
    ISLANDS_SHOWN_AT_MS.store(wall_clock_ms() + 600000);
    for (int offset : {0, 100, 140, 146, 149, 150, 151, 154, 160}) {
        open_panel(d.app);
        hide_panel(d.app);
        ASSERT_TRUE(d.clock->wait_for_sleepers(1));
        // From 150 ms on, the fade's end is woken here and runs while the opener shows.
        d.clock->advance(std::chrono::milliseconds(offset));
        std::thread opener([&] { open_panel(d.app); });
        opener.join();
        ASSERT_TRUE(d.pass(200ms));
        EXPECT_TRUE(d.visible()) << "show " << offset << " ms into the fade";
        EXPECT_EQ(d.h->window("main")->position, (rt::PhysicalPosition{1532, 0}));
    }
    ISLANDS_SHOWN_AT_MS.store(0);
}

// ---- focus and page load ----------------------------------------------------------------

TEST(PanelFocus, LossHidesThePanelExceptJustAfterTheIslandsAppeared) {
    struct Case {
        std::int64_t islands_shown_ago_ms;  // negative: the clock was set back since
        bool hides;
    };
    const std::vector<Case> cases = {{300, false}, {700, true}, {5000, true}, {-60000, false}};
    Desktop d;
    for (const auto& c : cases) {
        open_panel(d.app);
        const std::size_t before = d.closings_seen();
        ISLANDS_SHOWN_AT_MS.store(static_cast<std::uint64_t>(static_cast<std::int64_t>(wall_clock_ms()) - c.islands_shown_ago_ms));
        rt::WindowEvent lost;
        lost.kind = rt::WindowEvent::Kind::focused;
        lost.focused = false;
        ASSERT_TRUE(d.h->send_window_event("main", lost).ok());
        EXPECT_EQ(d.closings_seen() - before, c.hides ? 1u : 0u) << c.islands_shown_ago_ms;
        if (c.hides) {
            ASSERT_TRUE(d.fade_out());
            ASSERT_TRUE(wait_until([&] { return !d.visible(); }));
        }
    }
}

TEST(PanelFocus, OtherWindowEventsAreIgnored) {
    Desktop d;
    open_panel(d.app);
    ISLANDS_SHOWN_AT_MS.store(0);
    rt::WindowEvent gained;
    gained.kind = rt::WindowEvent::Kind::focused;
    gained.focused = true;
    rt::WindowEvent moved;
    moved.kind = rt::WindowEvent::Kind::moved;
    rt::WindowEvent resized;
    resized.kind = rt::WindowEvent::Kind::resized;
    for (const auto& e : {gained, moved, resized}) ASSERT_TRUE(d.h->send_window_event("main", e).ok());
    EXPECT_EQ(d.closings_seen(), 0u);
    EXPECT_TRUE(d.visible());
}

TEST(PanelPageLoad, OpensThePanelOnceWhenAsked) {
    Desktop d;
    SHOW_PANEL_WHEN_READY.store(true);
    ASSERT_TRUE(d.h->load_page("main", rt::PageLoadKind::started).ok());
    EXPECT_FALSE(d.visible());
    ASSERT_TRUE(d.h->load_page("main", rt::PageLoadKind::finished).ok());
    EXPECT_TRUE(d.visible());
    EXPECT_FALSE(SHOW_PANEL_WHEN_READY.load());
    hide_panel(d.app);
    ASSERT_TRUE(d.fade_out());
    ASSERT_TRUE(wait_until([&] { return !d.visible(); }));
    ASSERT_TRUE(d.h->load_page("main").ok());  // a reload
    EXPECT_FALSE(d.visible());
    EXPECT_EQ(d.payloads_to("main", "panel-open").size(), 1u);
}

TEST(PanelPageLoad, NothingWhenNotAsked) {
    Desktop d;
    SHOW_PANEL_WHEN_READY.store(false);
    ASSERT_TRUE(d.h->load_page("main").ok());
    EXPECT_FALSE(d.visible());
}

}  // namespace
}  // namespace qk::app::testing
