// Start-up on the headless runtime: what is shown first, how the program was started,
// what ends start-up, the start-at-login switch and quitting.

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <set>

#include "lib/auto_detect.h"
#include "lib/dispatcher.h"
#include "program.h"
#include "lib/session.h"
#include "shell/island_prefs.h"

namespace qk::app {
namespace {

using runtime::Json;
using runtime::headless::Op;
using testing::Program;
using testing::ProgramOptions;

// ---- what start-up shows ----------------------------------------------------------

struct ShowCase {
    const char* name;
    bool welcomed;
    bool at_login;
    bool panel_opens;   // once its page has loaded
    bool tour_opens;
};
void PrintTo(const ShowCase& c, std::ostream* os) { *os << c.name; }

class WhatStartUpShows : public ::testing::TestWithParam<ShowCase> {};

TEST_P(WhatStartUpShows, FromTheMarkerAndTheLaunchArgument) {
    const ShowCase& c = GetParam();
    ProgramOptions options;
    options.welcomed = c.welcomed;
    if (c.at_login) options.args = {"/usr/bin/quellkey", "--autostart"};
    Program p(options);
    // The streamed message is only evaluated when the assertion fails, so the error is
    // dereferenced only when it is set.
    ASSERT_FALSE(p.rt().setup_error()) << *p.rt().setup_error();

    // Nothing is visible before a page has loaded.
    EXPECT_FALSE(p.visible("main"));
    // The tray icon is asserted in every row, whichever window start-up shows.
    ASSERT_TRUE(p.rt().tray("main"));
    // The welcome window is built only on the rows where the tour opens; elsewhere it must not
    // exist at all, not merely be hidden.
    EXPECT_EQ(p.rt().window("welcome").has_value(), c.tour_opens);
    if (c.tour_opens) {
        EXPECT_FALSE(p.visible("welcome"));
        // The tour page is loaded before the panel's, so its visibility and focus are checked
        // before the panel has had a chance to show.
        ASSERT_TRUE(p.rt().load_page("welcome").ok());
        EXPECT_TRUE(p.visible("welcome"));
        EXPECT_TRUE(p.rt().window("welcome")->focused);
    }
    ASSERT_TRUE(p.rt().load_page("main").ok());
    EXPECT_EQ(p.visible("main"), c.panel_opens);
    // A later load of the panel's page (a reload) never opens it again.
    if (c.panel_opens) {
        ASSERT_TRUE(p.rt().window("main"));
        // Clearing the records leaves only calls made by the second load, so an empty list of show
        // calls means the reload showed nothing.
        p.rt().clear_records();
        ASSERT_TRUE(p.rt().load_page("main").ok());
        EXPECT_TRUE(p.rt().calls(Op::show).empty());
    }

    const runtime::CommandOutcome info = p.call("launch_info");
    ASSERT_TRUE(info.ok) << info.error;
    // Comparing dumps compares the printed text, so the key order as the Json type prints it
    // matters as well as the values.
    EXPECT_EQ(info.reply.dump(), Json({{"firstRun", !c.welcomed}, {"atLogin", c.at_login}}).dump());
    // Starting up writes no marker; only a closed tour does.
    EXPECT_EQ(std::filesystem::exists(p.marker()), c.welcomed);

    // The exact names and their order are checked, so a renamed thread or one started in a
    // different order fails every row.
    EXPECT_EQ(p.threads().names(), (std::vector<std::string>{"update-checker", "system-watcher"}));
    EXPECT_TRUE(p.threads().launch_info_in_place);
}

// The four rows cover every combination of welcomed and at_login; each row's name becomes its test
// name through the lambda below.
INSTANTIATE_TEST_SUITE_P(
    Rows, WhatStartUpShows,
    ::testing::Values(ShowCase{"WelcomedOrdinaryStartOpensThePanel", true, false, true, false},
                      ShowCase{"WelcomedAtLoginStaysInTheTray", true, true, false, false},
                      ShowCase{"FirstRunOpensTheTour", false, false, false, true},
                      ShowCase{"FirstRunAtLoginShowsNothing", false, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The inner scope destroys the first program before the second is built, so both see the same
// marker state in turn.
TEST(StartUp, AFirstRunAtLoginKeepsTheTourForTheNextOrdinaryStart) {
    {
        Program at_login(ProgramOptions{.args = {"quellkey", "--autostart"}});
        EXPECT_FALSE(at_login.rt().window("welcome"));
        EXPECT_FALSE(std::filesystem::exists(at_login.marker()));
    }
    Program later;
    // Default options give no launch argument, so this is an ordinary start that still finds no
    // marker and builds the tour.
    EXPECT_TRUE(later.rt().window("welcome"));
}

// ---- the launch argument ------------------------------------------------------------

struct ArgsCase {
    const char* name;
    std::vector<std::string> args;
    bool at_login;
};
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class LaunchArgument : public ::testing::TestWithParam<ArgsCase> {};

// Each row's whole argument vector is passed, program path included, and the result must match
// at_login.
TEST_P(LaunchArgument, OnlyTheExactWordCounts) {
    EXPECT_EQ(launched_at_login(GetParam().args), GetParam().at_login);
}

// Only an element equal to the word byte for byte counts. In the last row the explicit length
// keeps the embedded NUL and everything after it, so the element is 13 bytes (1, then the NUL,
// then the 11 of the word) and is not equal to it.
INSTANTIATE_TEST_SUITE_P(
    Variants, LaunchArgument,
    ::testing::Values(ArgsCase{"NoArguments", {"quellkey"}, false}, ArgsCase{"None", {}, false},
                      ArgsCase{"Exact", {"quellkey", "--autostart"}, true},
                      ArgsCase{"AmongOthers", {"quellkey", "-v", "--autostart", "x"}, true},
                      // The program's own path is looked at too.
                      ArgsCase{"AsTheProgramPath", {"--autostart"}, true},
                      ArgsCase{"Capitals", {"quellkey", "--Autostart"}, false},
                      ArgsCase{"AllCapitals", {"quellkey", "--AUTOSTART"}, false},
                      ArgsCase{"WithAValue", {"quellkey", "--autostart=1"}, false},
                      ArgsCase{"EmptyValue", {"quellkey", "--autostart="}, false},
                      ArgsCase{"LeadingSpace", {"quellkey", " --autostart"}, false},
                      ArgsCase{"TrailingSpace", {"quellkey", "--autostart "}, false},
                      ArgsCase{"OneDash", {"quellkey", "-autostart"}, false},
                      ArgsCase{"NotTextAround", {"quellkey", "--autostart\xff"}, false},
                      ArgsCase{"NotTextBeside", {"quellkey", "\xff\xfe", "--autostart"}, true},
                      ArgsCase{"OnlyNotText", {"quellkey", std::string("\x80\0--autostart", 13)}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartUp, AnArgumentThatIsNotTextNeitherCountsNorStopsTheProgram) {
    // Being welcomed and not counting as at login, this start should behave like the first row of
    // the start-up table and open the panel.
    Program p(ProgramOptions{.args = {"quellkey", "\xc3\x28", "--autostart\xc0"}, .welcomed = true});
    // Setup must still succeed: the odd arguments are only compared, never rejected.
    ASSERT_FALSE(p.rt().setup_error());
    EXPECT_EQ(p.call("launch_info").reply.dump(), R"({"firstRun":false,"atLogin":false})");
    ASSERT_TRUE(p.rt().load_page("main").ok());
    EXPECT_TRUE(p.visible("main"));
}

// ---- what ends start-up ---------------------------------------------------------------

struct FatalCase {
    const char* name;
    bool welcomed;
    testing::Failure failure;
};
void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class StartUpFailure : public ::testing::TestWithParam<FatalCase> {};

TEST_P(StartUpFailure, EndsStartUpBeforeAnyBackgroundThread) {
    const FatalCase& c = GetParam();
    ::testing::internal::CaptureStderr();
    // Stderr is captured around the constructor because the failure message is printed while the
    // program is being built.
    Program p(ProgramOptions{.welcomed = c.welcomed, .failures = {c.failure}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(p.rt().setup_error());
    EXPECT_EQ(*p.rt().setup_error(), c.failure.text);
    // The whole captured output must be exactly one line: the fixed prefix, the failure text and a
    // newline.
    EXPECT_EQ(err, "Failed to setup app: " + c.failure.text + "\n");
    EXPECT_EQ(p.rt().exit_code(), 1);
    // No thread names at all proves the failure ended start-up before any background thread was
    // started.
    EXPECT_TRUE(p.threads().names().empty());
}

// The third field names the window that fails to build, or nullopt for the tray. The welcome row
// is unwelcomed because only a first run builds that window.
INSTANTIATE_TEST_SUITE_P(
    Windows, StartUpFailure,
    ::testing::Values(FatalCase{"PanelWindow", true, {Op::build_window, "no room for the panel", "main"}},
                      FatalCase{"TrayIcon", true, {Op::build_tray, "no system tray", std::nullopt}},
                      FatalCase{"WelcomeWindow", false, {Op::build_window, "no room for the tour", "welcome"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The real background threads, in a process of their own: they never end.
bool system_watcher_is_running() {
    // Real threads are used here, unlike the other tests, so the check must run in a separate
    // process.
    Program p(ProgramOptions{.welcomed = true, .real_background_threads = true});
    if (p.rt().setup_error()) return false;
    // With a 5 second deadline and a 10 ms pause between scans, the thread list is read at most
    // about 500 times.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        std::set<std::string> names;
        // Each entry under the task directory is one thread of this process; its comm file holds
        // the thread's name, and entries whose name cannot be read are skipped.
        if (DIR* tasks = opendir("/proc/self/task")) {
            while (dirent* entry = readdir(tasks)) {
                std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
                std::string name;
                if (std::getline(comm, name)) names.insert(name);
            }
            closedir(tasks);
        }
        if (names.count("system-watcher")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(StartUpDeathTest, LeavesTheSystemWatcherRunning) {
    // The check runs in a child process and ends with _Exit, which skips destructors and exit
    // handlers, so threads that never end cannot hold the child up; exit code 0 means the watcher
    // was found.
    EXPECT_EXIT(std::_Exit(system_watcher_is_running() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// ---- state read at start-up ---------------------------------------------------------

TEST(StartUp, ReadsTheDetectionSwitchAndTheIslandLook) {
    // The two files are seeded before construction, so a start-up that did not read them would
    // leave the switch off and the look empty.
    Program p(ProgramOptions{.welcomed = true, .files = {{"detect-cleaning", "on\n"}, {"island.json", R"({"width":500})"}}});
    {
        // The record is read under its mutex, as other threads may hold the state.
        std::lock_guard lock(p.state().mutex);
        EXPECT_TRUE(p.state().record.auto_detect_enabled);
    }
    // The integer width 500 comes back as 500.0, and each field missing from the file is reported
    // as null.
    EXPECT_EQ(p.call("get_island_prefs").reply.dump(), R"({"width":500.0,"radius":null,"scale":null,"layer":null})");
}

// ---- start at login and quitting -----------------------------------------------------

TEST(Autostart, SwitchedOnAndOffThroughTheCommands) {
    Program p(ProgramOptions{.welcomed = true});
    EXPECT_EQ(p.call("get_autostart").reply, Json(false));
    // The set command replies with the state after switching, so each reply matches the following
    // query.
    EXPECT_EQ(p.call("set_autostart", {{"enabled", true}}).reply, Json(true));
    EXPECT_EQ(p.call("get_autostart").reply, Json(true));
    EXPECT_EQ(p.call("set_autostart", {{"enabled", false}}).reply, Json(false));
    EXPECT_EQ(p.call("get_autostart").reply, Json(false));
}

struct AutostartFailureCase {
    const char* name;
    bool enabled;
    Op failing;
    bool ok;
    // Only one of reply and error is checked for a row, chosen by ok.
    Json reply;         // when ok
    std::string error;  // otherwise
};
void PrintTo(const AutostartFailureCase& c, std::ostream* os) { *os << c.name; }

class AutostartFailure : public ::testing::TestWithParam<AutostartFailureCase> {};

TEST_P(AutostartFailure, AnswersAsTheFacilityAllows) {
    const AutostartFailureCase& c = GetParam();
    Program p(ProgramOptions{.welcomed = true});
    // From here on, every call of the chosen operation fails with this text.
    p.rt().fail_on(c.failing, "the session manager is away");
    const runtime::CommandOutcome out = p.call("set_autostart", {{"enabled", c.enabled}});
    EXPECT_EQ(out.ok, c.ok);
    if (c.ok) {
        EXPECT_EQ(out.reply, c.reply);
    } else {
        EXPECT_EQ(out.error, c.error);
    }
}

// A failing read-back after a successful switch still succeeds and answers the requested value; a
// failing switch reports the facility's error text unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutostartFailure,
    ::testing::Values(
        // Switched, but cannot be read back: the requested value.
        AutostartFailureCase{"QueryAfterEnable", true, Op::autostart_is_enabled, true, Json(true), ""},
        AutostartFailureCase{"QueryAfterDisable", false, Op::autostart_is_enabled, true, Json(false), ""},
        AutostartFailureCase{"Enable", true, Op::autostart_enable, false, nullptr, "the session manager is away"},
        AutostartFailureCase{"Disable", false, Op::autostart_disable, false, nullptr, "the session manager is away"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Autostart, AQueryThatFailsReadsAsOff) {
    Program p(ProgramOptions{.welcomed = true});
    ASSERT_TRUE(p.call("set_autostart", {{"enabled", true}}).ok);
    // The switch really is on, so the false answer comes from the failed query, not from the
    // stored state.
    p.rt().fail_on(Op::autostart_is_enabled, "unreadable");
    EXPECT_EQ(p.call("get_autostart").reply, Json(false));
}

TEST(Quit, EndsTheProgramWithCodeZeroAlsoDuringALock) {
    Program p(ProgramOptions{.welcomed = true});
    // A 10000 ms arm delay with no devices keeps the lock running far longer than the 5 seconds
    // the exit is waited for.
    const runtime::CommandOutcome begun = p.call("start_lock", {{"armDelayMs", 10000}, {"deviceIds", Json::array()}});
    ASSERT_TRUE(begun.ok) << begun.error;
    // The command is invoked as if from the panel window; its result is kept but not checked, as
    // the program's exit is what is tested.
    auto quit = p.rt().invoke("main", "quit_app");
    EXPECT_EQ(p.rt().wait_for_exit(std::chrono::seconds(5)), 0);
    // In a real process the session ends with it; here its timer is told to stop.
    end_lock(p.app(), std::nullopt);
}

}  // namespace
}  // namespace qk::app
