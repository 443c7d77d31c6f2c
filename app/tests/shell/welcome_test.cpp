// The welcome tour and the first-run marker, on the headless runtime.

#include <gtest/gtest.h>

#include <fstream>

#include "lib/program.h"
#include "runtime/clock.hpp"
#include "shell/welcome.h"

namespace qk::app {
namespace {

using namespace std::chrono_literals;
using runtime::Json;
using runtime::headless::Op;
using testing::Program;
using testing::ProgramOptions;

// Tests the welcome tour window and the first-run marker on the headless runtime. It checks the
// tour's builder settings for each panel theme and that the tour shows only once its page has
// finished loading. Closing the tour by button or by finish_welcome writes "1" to the marker and
// shows the panel 320 ms later on a virtual clock. It also covers reopening the tour and how
// is_welcomed and mark_welcomed treat whatever sits at the marker's path. first_start sets only
// the theme, and with those options the program builds the tour at start.
ProgramOptions first_start(runtime::Theme theme = runtime::Theme::light) {
    ProgramOptions o;
    o.theme = theme;
    return o;
}

// Reads the whole file in binary mode. A missing file reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls every 2 ms and returns false after 5 s, so a condition that never holds fails the test
// instead of hanging it.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct ThemeCase {
    const char* name;
    runtime::Theme theme;
    runtime::Colour background;
};
void PrintTo(const ThemeCase& c, std::ostream* os) { *os << c.name; }

class WelcomeWindow : public ::testing::TestWithParam<ThemeCase> {};

// The tour is built hidden and centred, and its background colour follows the panel's theme so
// that no wrong colour shows before the page paints.
TEST_P(WelcomeWindow, OpensHiddenOnThePanelsThemeAndShowsOnceLoaded) {
    Program p(first_start(GetParam().theme));
    auto w = p.rt().window("welcome");
    ASSERT_TRUE(w);
    const runtime::WindowBuilder& b = w->builder;
    EXPECT_EQ(b.page, "welcome.html");
    EXPECT_EQ(b.title, "Welcome to Quellkey");
    EXPECT_EQ(b.inner_size, (runtime::LogicalSize{520, 680}));
    EXPECT_TRUE(b.center);
    EXPECT_FALSE(b.position);
    EXPECT_FALSE(b.visible);
    EXPECT_TRUE(b.decorations);
    EXPECT_FALSE(b.resizable);
    EXPECT_FALSE(b.maximizable);
    EXPECT_FALSE(b.transparent);
    EXPECT_FALSE(b.always_on_top);
    EXPECT_FALSE(b.skip_taskbar);
    EXPECT_TRUE(b.initialization_scripts.empty());
    EXPECT_EQ(b.background_colour, GetParam().background);

    // A load that has only started must not show the window; only the finished load shows and
    // focuses it, and the panel stays hidden.
    ASSERT_TRUE(p.rt().load_page("welcome", runtime::PageLoadKind::started).ok());
    EXPECT_FALSE(p.visible("welcome"));
    ASSERT_TRUE(p.rt().load_page("welcome", runtime::PageLoadKind::finished).ok());
    EXPECT_TRUE(p.visible("welcome"));
    EXPECT_TRUE(p.rt().window("welcome")->focused);
    EXPECT_FALSE(p.visible("main"));
}

INSTANTIATE_TEST_SUITE_P(Themes, WelcomeWindow,
                         ::testing::Values(ThemeCase{"Light", runtime::Theme::light, {0xF7, 0xF3, 0xED, 255}},
                                           ThemeCase{"Dark", runtime::Theme::dark, {0x15, 0x12, 0x0F, 255}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WelcomeWindow, IsLightWhenThePanelCannotTellItsTheme) {
    Program p(first_start(runtime::Theme::dark));
    EXPECT_EQ(welcome_window(p.app()).background_colour, (runtime::Colour{0x15, 0x12, 0x0F, 255}));
    // With the theme query on "main" failing, the colour falls back to the light one even though
    // the program runs dark.
    p.rt().fail_on(Op::theme, "no theme", "main");
    EXPECT_EQ(welcome_window(p.app()).background_colour, (runtime::Colour{0xF7, 0xF3, 0xED, 255}));
}

// ---- closing hands over to the panel -----------------------------------------------------

struct CloseCase {
    const char* name;
    bool by_command;  // finish_welcome; otherwise the title bar's close button
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class ClosingTheTour : public ::testing::TestWithParam<CloseCase> {};

// The clock override is installed before the Program exists, so the delayed show of the panel
// sleeps on the virtual clock.
TEST_P(ClosingTheTour, WritesTheMarkerAndOpensThePanel320msLater) {
    auto clock = std::make_shared<runtime::VirtualClock>();
    runtime::ClockOverride use(clock);
    Program p(first_start());
    ASSERT_TRUE(p.rt().load_page("welcome").ok());
    ASSERT_TRUE(p.rt().load_page("main").ok());
    EXPECT_FALSE(std::filesystem::exists(p.marker()));

    if (GetParam().by_command) {
        const runtime::CommandOutcome out = p.rt().invoke("welcome", "finish_welcome").get();
        EXPECT_TRUE(out.ok);
        EXPECT_EQ(out.reply, nullptr);
    } else {
        ASSERT_TRUE(p.rt().request_close("welcome").ok());
    }
    // The tour window is removed asynchronously, so the test waits for it to disappear before
    // checking the marker.
    ASSERT_TRUE(eventually([&] { return !p.rt().window("welcome"); }));
    // A window asked to close is gone at once; its close request is handled on the loop.
    p.rt().drain();
    EXPECT_EQ(read_file(p.marker()), "1");

    // After 319 ms the delayed show is still asleep and the panel hidden. The final 1 ms brings
    // the total to 320 ms and shows the panel.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(319ms);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    p.rt().drain();
    EXPECT_FALSE(p.visible("main"));
    clock->advance(1ms);
    EXPECT_TRUE(eventually([&] { return p.visible("main"); }));
    // The next start opens the panel, not the tour: the marker is what it reads.
    EXPECT_TRUE(is_welcomed(p.app()));
}

INSTANTIATE_TEST_SUITE_P(Ways, ClosingTheTour,
                         ::testing::Values(CloseCase{"CloseButton", false}, CloseCase{"FinishWelcome", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClosingTheTour, EveryCloseWritesTheMarkerAgain) {
    auto clock = std::make_shared<runtime::VirtualClock>();
    runtime::ClockOverride use(clock);
    // The program starts already welcomed; "stale" is written so that the test can see the close
    // rewrite the marker.
    Program p(ProgramOptions{.welcomed = true});
    std::ofstream(p.marker(), std::ios::trunc) << "stale";
    ASSERT_TRUE(open_welcome(p.app()).ok());
    ASSERT_TRUE(p.rt().request_close("welcome").ok());
    EXPECT_EQ(read_file(p.marker()), "1");
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(320ms);
    EXPECT_TRUE(eventually([&] { return p.visible("main"); }));
}

TEST(ClosingTheTour, FinishWithoutATourDoesNothing) {
    // Passing --autostart without welcomed set still builds no tour.
    Program p(ProgramOptions{.args = {"quellkey", "--autostart"}});
    ASSERT_FALSE(p.rt().window("welcome"));
    p.rt().clear_records();
    // With no tour to finish, the command replies null, writes no marker and closes nothing.
    EXPECT_EQ(p.call("finish_welcome").reply, nullptr);
    EXPECT_FALSE(std::filesystem::exists(p.marker()));
    EXPECT_TRUE(p.rt().calls(Op::close).empty());
}

// ---- opening it again ----------------------------------------------------------------------

TEST(OpenWelcome, ASecondOpenBringsTheSameWindowForward) {
    Program p(first_start());
    ASSERT_TRUE(p.rt().load_page("welcome").ok());
    p.rt().clear_records();

    // The tour already exists, so the menu entry shows, unminimises and focuses it, and builds no
    // second window.
    ASSERT_TRUE(p.rt().choose_menu("main", "welcome").ok());
    std::vector<Op> on_tour;
    for (const auto& call : p.rt().calls())
        if (call.target == "welcome") on_tour.push_back(call.op);
    EXPECT_EQ(on_tour, (std::vector<Op>{Op::show, Op::unminimize, Op::focus}));
    EXPECT_TRUE(p.rt().calls(Op::build_window).empty());
    // The panel is not asked to fade (it was not even asked whether it is visible).
    for (const auto& call : p.rt().calls(Op::is_visible)) EXPECT_NE(call.target, "main");
}

// No tour exists here, so choosing the entry fades out the visible panel with one "panel-closing"
// and builds a new tour.
TEST(OpenWelcome, WhileClosedFadesThePanelAndOpensANewTour) {
    Program p(ProgramOptions{.welcomed = true});
    ASSERT_TRUE(p.rt().load_page("main").ok());
    ASSERT_TRUE(p.visible("main"));
    p.rt().clear_records();

    ASSERT_TRUE(p.rt().choose_menu("main", "welcome").ok());
    ASSERT_EQ(p.rt().emissions_to("main").size(), 1u);
    EXPECT_EQ(p.rt().emissions_to("main")[0].event, "panel-closing");
    ASSERT_TRUE(p.rt().window("welcome"));
    EXPECT_TRUE(eventually([&] { return !p.visible("main"); }));
}

TEST(OpenWelcome, AWindowThatCannotBeBuiltIsReported) {
    Program p(ProgramOptions{.welcomed = true});
    p.rt().fail_on(Op::build_window, "out of windows", "welcome");
    // Called directly, open_welcome returns the build failure's message, while the menu path below
    // swallows it without printing anything.
    EXPECT_EQ(open_welcome(p.app()).error(), "out of windows");
    // From the tray menu the failure is dropped.
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(p.rt().choose_menu("main", "welcome").ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---- the marker -------------------------------------------------------------------------

TEST(Marker, AnyEntryAtItsPathCountsAsWelcomed) {
    Program p(ProgramOptions{.args = {"quellkey", "--autostart"}});
    EXPECT_FALSE(is_welcomed(p.app()));
    // An empty file counts as welcomed, and so does a directory: only the presence of an entry at
    // the path matters.
    std::ofstream(p.marker()).close();  // empty
    EXPECT_TRUE(is_welcomed(p.app()));
    std::filesystem::remove(p.marker());
    std::filesystem::create_directory(p.marker());
    EXPECT_TRUE(is_welcomed(p.app()));
    // A close cannot replace a folder; that is ignored, and the folder still counts.
    mark_welcomed(p.app());
    EXPECT_TRUE(std::filesystem::is_directory(p.marker()));
}

TEST(Marker, IsWrittenWithItsMissingFolders) {
    Program p(ProgramOptions{.args = {"quellkey", "--autostart"}});
    // Removing the data folder's parent forces mark_welcomed to create every missing folder on the
    // way to the marker.
    std::filesystem::remove_all(p.data_dir().parent_path());
    mark_welcomed(p.app());
    EXPECT_EQ(read_file(p.marker()), "1");
}

TEST(Marker, WithoutAKnownFolderTheUserCountsAsWelcomed) {
    // The failure has no target, so looking up the data folder fails for every window. Setup still
    // succeeds.
    Program p(ProgramOptions{.failures = {{Op::app_data_dir, "no home folder", std::nullopt}}});
    ASSERT_FALSE(p.rt().setup_error());
    // The ordinary start: no tour, the panel once its page has loaded.
    EXPECT_FALSE(p.rt().window("welcome"));
    ASSERT_TRUE(p.rt().load_page("main").ok());
    EXPECT_TRUE(p.visible("main"));
    // Without a data folder the program treats the user as welcomed. It reports firstRun false and
    // writes no marker.
    EXPECT_EQ(p.call("launch_info").reply.dump(), R"({"firstRun":false,"atLogin":false})");
    mark_welcomed(p.app());
    EXPECT_FALSE(std::filesystem::exists(p.marker()));
}

}  // namespace
}  // namespace qk::app
