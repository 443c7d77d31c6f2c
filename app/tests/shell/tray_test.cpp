// The tray icon and its menu, on the headless runtime.

#include <gtest/gtest.h>

#include "lib/program.h"
#include "lib/session.h"
#include "shell/tray.h"

namespace qk::app {
namespace {

using namespace std::chrono_literals;
using runtime::Json;
using runtime::LogicalPosition;
using runtime::LogicalSize;
using runtime::PhysicalPositionF;
using runtime::PhysicalSizeF;
using runtime::TrayIconEvent;
using testing::Program;
using testing::ProgramOptions;

// Exercises the tray icon and its menu through a Program on the headless runtime. It covers what
// the tray is built with, what each menu id does to the session record, and where icon clicks
// place the panel and when they toggle it. It also covers how a tray rectangle becomes physical
// pixels. Tests drive the program with choose_menu and click_tray, then read the runtime's
// recorded calls, emissions and window state. They take AppState's mutex before reading the
// record, and wait on the panel's asynchronous fade-out with eventually.
ProgramOptions quiet() {
    ProgramOptions o;
    o.args = {"quellkey", "--autostart"};
    o.welcomed = true;
    return o;
}

// Polls every 2 ms and gives up with false once 5 s have passed, so a condition that never holds
// fails the test instead of hanging it.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Every event targets the tray id "main". The defaults give an empty rect and the plain click
// kind, so double_click, enter, move and leave must be passed in explicitly.
TrayIconEvent click(runtime::MouseButton button, runtime::MouseButtonState state, runtime::Rect rect = {},
                    TrayIconEvent::Kind kind = TrayIconEvent::Kind::click) {
    TrayIconEvent e;
    e.kind = kind;
    e.button = button;
    e.button_state = state;
    e.id = "main";
    e.rect = rect;
    return e;
}

// A physical rectangle, so no scale applies. Its centre x of 1812 and top of 1045 are where
// at_icon's numbers start.
const runtime::Rect kIcon{PhysicalPositionF{1800, 1045}, PhysicalSizeF{24, 30}};

// A panel 560 high: the height the page last asked for is kept for the whole process.
void panel_height_560(const Program& p) { ASSERT_TRUE(p.call("fit_panel", {{"height", 560}}).ok); }

// Where that panel stands at kIcon: centred on it (1812 - 190) and kept inside the work
// area (to 1532), its bottom on the icon's top but inside the work area (1040 - 560).
runtime::PhysicalPosition at_icon(const Program&) { return {1532, 480}; }

// The tray starts with the unlocked image, and its menu does not open on a left click because a
// left release toggles the panel instead.
TEST(Tray, IsBuiltWithTheIdleImageAndEightEntries) {
    Program p(quiet());
    auto tray = p.rt().tray("main");
    ASSERT_TRUE(tray);
    const runtime::TrayBuilder& b = tray->builder;
    EXPECT_EQ(b.icon, tray_icon_image(false));
    EXPECT_FALSE(b.icon_as_template);
    EXPECT_EQ(b.tooltip, "Quellkey: keyboard unlocked");
    EXPECT_FALSE(b.show_menu_on_left_click);
    std::vector<std::string> shown;
    // Flattens the menu into one string per entry, with separators as "---", so that a single
    // comparison checks both the entries and their order.
    for (const runtime::MenuEntry& e : b.menu)
        shown.push_back(e.kind == runtime::MenuEntry::Kind::separator ? "---" : e.id + " " + e.text);
    EXPECT_EQ(shown, (std::vector<std::string>{"lock-60 Lock for 1 minute", "lock-120 Lock for 2 minutes",
                                               "lock-300 Lock for 5 minutes", "lock-forever Lock until I unlock",
                                               "---", "open Open Quellkey\xE2\x80\xA6", "welcome Welcome tour\xE2\x80\xA6",
                                               "quit Quit Quellkey"}));
}

// ---- the menu -----------------------------------------------------------------------

struct QuickLockCase {
    const char* id;
    // Empty for the lock-until-unlock entry, which must leave the record without a duration.
    std::optional<std::int64_t> seconds;
};
// Lets gtest name a failing case by its menu id.
void PrintTo(const QuickLockCase& c, std::ostream* os) { *os << c.id; }

class QuickLockFromTheMenu : public ::testing::TestWithParam<QuickLockCase> {};

// The saved preference of 30 seconds is set first so that the test can tell the entry's duration
// apart from it.
TEST_P(QuickLockFromTheMenu, ArmsWithTheSavedKeyboardsAndCover) {
    Program p(quiet());
    ASSERT_TRUE(p.call("set_prefs", {{"deviceIds", {"kbd-1"}}, {"coverScreen", true}, {"durationSecs", 30}}).ok);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.rt().choose_menu("main", GetParam().id).ok());
    {
        std::lock_guard lock(p.state().mutex);
        const SessionRecord& r = p.state().record;
        EXPECT_EQ(r.phase, LockPhase::arming);
        EXPECT_EQ(r.device_ids, (std::vector<std::string>{"kbd-1"}));
        EXPECT_TRUE(r.cover_screen);
        // The duration is the entry's, not the saved one.
        if (GetParam().seconds) {
            ASSERT_TRUE(r.duration);
            EXPECT_EQ(r.duration->count(), *GetParam().seconds);
        } else {
            EXPECT_FALSE(r.duration);
        }
        ASSERT_TRUE(r.arming_deadline);
        // Bracketing the deadline between the time before the choice plus 3 s and the time now
        // plus 3 s shows that arming lasts 3 s from the moment of the choice.
        EXPECT_GE(*r.arming_deadline, before + 3s);
        EXPECT_LE(*r.arming_deadline, std::chrono::steady_clock::now() + 3s);
    }
    // Ends the armed lock so that it does not outlive the test.
    p.end_session();
}

INSTANTIATE_TEST_SUITE_P(Entries, QuickLockFromTheMenu,
                         ::testing::Values(QuickLockCase{"lock-60", 60}, QuickLockCase{"lock-120", 120},
                                           QuickLockCase{"lock-300", 300}, QuickLockCase{"lock-forever", std::nullopt}),
                         [](const auto& info) {
                             std::string name = info.param.id;
                             // gtest parameter names allow only letters, digits and underscores,
                             // so "lock-forever" becomes "lock_forever".
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(TrayMenu, AQuickLockWhileLockedPrintsOneLineAndLeavesTheLockAlone) {
    Program p(quiet());
    // A 10 s arm delay keeps this lock arming for the whole test, so the menu entry meets a
    // running lock.
    ASSERT_TRUE(p.call("start_lock", {{"armDelayMs", 10000}, {"deviceIds", {"kbd-9"}}, {"durationSecs", 30}}).ok);
    SessionRecord before;
    {
        std::lock_guard lock(p.state().mutex);
        // An unchanged generation afterwards shows that no new session replaced this one.
        before.generation = p.state().record.generation;
        before.arming_deadline = p.state().record.arming_deadline;
    }
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(p.rt().choose_menu("main", "lock-60").ok());
    // The refusal is printed exactly once and never turned into a failed menu call.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tray lock: A lock is already running\n");
    {
        std::lock_guard lock(p.state().mutex);
        const SessionRecord& r = p.state().record;
        EXPECT_EQ(r.generation, before.generation);
        EXPECT_EQ(r.arming_deadline, before.arming_deadline);
        EXPECT_EQ(r.duration, std::chrono::seconds(30));
        EXPECT_EQ(r.device_ids, (std::vector<std::string>{"kbd-9"}));
    }
    p.end_session();
}

// The menu may take the keyboard while no lock runs; a lock takes it from the moment it
// arms (its own grab follows) and gives it back when it ends.
TEST(TrayMenu, TakesTheKeyboardOnlyWhileNoLockRuns) {
    Program p(quiet());
    // The tray menu holds the keyboard while idle.
    EXPECT_TRUE(p.rt().tray("main")->menu_keyboard);
    ASSERT_TRUE(p.rt().choose_menu("main", "lock-60").ok());
    // Drains the loop first, because the keyboard is handed over by queued work and not within
    // choose_menu.
    p.rt().drain();
    EXPECT_FALSE(p.rt().tray("main")->menu_keyboard);
    p.end_session();
    p.rt().drain();
    EXPECT_TRUE(p.rt().tray("main")->menu_keyboard);
}

TEST(TrayMenu, OpenPlacesThePanelAtTheIconAsItIsNow) {
    Program p(quiet());
    panel_height_560(p);
    p.rt().set_tray_rect("main", kIcon);
    // An earlier click elsewhere is forgotten.
    ASSERT_TRUE(p.rt().click_tray(click(runtime::MouseButton::left, runtime::MouseButtonState::up,
                                        {PhysicalPositionF{100, 1045}, PhysicalSizeF{24, 30}}))
                    .ok());
    ASSERT_TRUE(p.visible("main"));
    ASSERT_TRUE(p.rt().choose_menu("main", "open").ok());
    EXPECT_TRUE(p.visible("main"));
    // The panel is already visible, yet it is still moved to the icon's current position.
    EXPECT_EQ(p.rt().window("main")->position, at_icon(p));
}

TEST(TrayMenu, QuitEndsTheProgramWithCodeZero) {
    Program p(quiet());
    ASSERT_TRUE(p.rt().choose_menu("main", "quit").ok());
    // Quitting exits with code 0 within the 5 s wait.
    EXPECT_EQ(p.rt().wait_for_exit(5s), 0);
}

TEST(TrayMenu, AnUnknownIdDoesNothing) {
    Program p(quiet());
    p.rt().clear_records();
    // Calls the handler directly with near-misses: another case, a trailing space, a duration with
    // no entry, and an empty id. clear_records beforehand makes any runtime call they cause show
    // up.
    for (const char* id : {"Quit", "quit ", "lock-30", ""}) tray_menu_chosen(p.app(), runtime::MenuEvent{id});
    p.rt().drain();
    EXPECT_TRUE(p.rt().calls().empty());
    // No exit code was set, so no id was taken for "quit".
    EXPECT_FALSE(p.rt().exit_code());
    EXPECT_EQ(p.phase(), LockPhase::idle);
}

// ---- clicks on the icon ---------------------------------------------------------------

TEST(TrayIcon, ALeftReleaseTogglesThePanel) {
    Program p(quiet());
    using runtime::MouseButton;
    using runtime::MouseButtonState;
    // Sets the height so that at_icon's 560-high position applies.
    panel_height_560(p);
    ASSERT_TRUE(p.rt().click_tray(click(MouseButton::left, MouseButtonState::up, kIcon)).ok());
    EXPECT_TRUE(p.visible("main"));
    EXPECT_EQ(p.rt().window("main")->position, at_icon(p));
    // The second release closes the panel, but the window only hides after its fade.
    ASSERT_TRUE(p.rt().click_tray(click(MouseButton::left, MouseButtonState::up, kIcon)).ok());
    // A visible panel fades out and is hidden.
    EXPECT_EQ(p.rt().emissions_to("main").back().event, "panel-closing");
    EXPECT_TRUE(eventually([&] { return !p.visible("main"); }));
}

// A double click as the notification area reports it: every left release toggles the
// panel once, the double click itself does nothing.
TEST(TrayIcon, ADoubleClickTogglesOncePerLeftRelease) {
    Program p(quiet());
    using runtime::MouseButton;
    using runtime::MouseButtonState;
    panel_height_560(p);
    struct Step {
        TrayIconEvent event;
        bool visible;  // the panel afterwards
        std::size_t closings;  // "panel-closing" sent so far
    };
    // Each step lists the event, whether the panel is visible afterwards, and how many closings
    // have been emitted so far. Presses and the double_click report never toggle; each left
    // release does.
    const Step steps[] = {
        {click(MouseButton::left, MouseButtonState::down, kIcon), false, 0},
        {click(MouseButton::left, MouseButtonState::up, kIcon), true, 0},
        {click(MouseButton::left, MouseButtonState::down, kIcon), true, 0},
        {click(MouseButton::left, MouseButtonState::down, kIcon, TrayIconEvent::Kind::double_click), true, 0},
        {click(MouseButton::left, MouseButtonState::up, kIcon), true, 1},  // fading out
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        ASSERT_TRUE(p.rt().click_tray(steps[i].event).ok());
        EXPECT_EQ(p.visible("main"), steps[i].visible) << "after event " << i;
        std::size_t closings = 0;
        for (const auto& e : p.rt().emissions_to("main")) closings += e.event == "panel-closing";
        EXPECT_EQ(closings, steps[i].closings) << "after event " << i;
    }
    // Only the first release showed the window; the second started the fade instead of showing it
    // again.
    EXPECT_EQ(p.rt().calls(runtime::headless::Op::show).size(), 1u);
    EXPECT_TRUE(eventually([&] { return !p.visible("main"); }));
}

TEST(TrayIcon, EveryOtherEventLeavesThePanelAlone) {
    Program p(quiet());
    using runtime::MouseButton;
    using runtime::MouseButtonState;
    p.rt().clear_records();
    // Right and middle releases, a left press, a double_click even with a left-up state, and hover
    // or move events are all ignored. Only a click kind with a left button in the up state
    // toggles.
    for (const TrayIconEvent& e :
         {click(MouseButton::right, MouseButtonState::up, kIcon), click(MouseButton::middle, MouseButtonState::up, kIcon),
          click(MouseButton::left, MouseButtonState::down, kIcon),
          click(MouseButton::left, MouseButtonState::up, kIcon, TrayIconEvent::Kind::double_click),
          click(MouseButton::left, MouseButtonState::up, kIcon, TrayIconEvent::Kind::enter),
          click(MouseButton::left, MouseButtonState::up, kIcon, TrayIconEvent::Kind::move),
          click(MouseButton::left, MouseButtonState::up, kIcon, TrayIconEvent::Kind::leave)}) {
        ASSERT_TRUE(p.rt().click_tray(e).ok());
    }
    EXPECT_FALSE(p.visible("main"));
    EXPECT_TRUE(p.rt().calls(runtime::headless::Op::show).empty());
    // Nothing was emitted, so no fade was started either.
    EXPECT_TRUE(p.rt().emissions().empty());
}

TEST(TrayIcon, ALogicalRectangleIsScaledByThePanelsScale) {
    ProgramOptions o = quiet();
    // A 2.0 scale factor doubles every logical coordinate of the rectangle below.
    o.monitors = {runtime::headless::make_monitor(0, 0, 3840, 2160, 2.0, 80)};
    Program p(o);
    panel_height_560(p);
    const runtime::Rect logical{LogicalPosition{1800, 1045}, LogicalSize{24, 30}};
    ASSERT_TRUE(p.rt().click_tray(click(runtime::MouseButton::left, runtime::MouseButtonState::up, logical)).ok());
    // Anchor (3600, 2090, 48, 60) physical; the panel is 760 x 1120 with a margin of 16:
    // x = 3624 - 380 clamped to 3064, y = 2090 - 1120 clamped to 960.
    EXPECT_EQ(p.rt().window("main")->position, (runtime::PhysicalPosition{3064, 960}));
}

// The expected anchor holds physical x, y, width and height.
struct RectCase {
    const char* name;
    runtime::Rect rect;
    double scale;
    TrayAnchor expected;
};
void PrintTo(const RectCase& c, std::ostream* os) { *os << c.name; }

class PhysicalTrayRect : public ::testing::TestWithParam<RectCase> {};

TEST_P(PhysicalTrayRect, ConvertsEachHalfOnItsOwn) {
    // Each half is converted on its own. In "Logical" at 1.5, 10.5 becomes 15.75, 20 becomes 30,
    // 24 becomes 36 and 30 becomes 45, while physical halves keep their values whatever the scale.
    EXPECT_EQ(physical_tray_rect(GetParam().rect, GetParam().scale), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Halves, PhysicalTrayRect,
    ::testing::Values(
        RectCase{"Physical", {PhysicalPositionF{10.5, 20}, PhysicalSizeF{24, 30}}, 2.0, {10.5, 20, 24, 30}},
        RectCase{"Logical", {LogicalPosition{10.5, 20}, LogicalSize{24, 30}}, 1.5, {15.75, 30, 36, 45}},
        RectCase{"LogicalPosition", {LogicalPosition{10, 20}, PhysicalSizeF{24, 30}}, 2.0, {20, 40, 24, 30}},
        RectCase{"LogicalSize", {PhysicalPositionF{10, 20}, LogicalSize{24, 30}}, 2.0, {10, 20, 48, 60}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qk::app
