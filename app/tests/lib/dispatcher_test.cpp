// The command dispatcher through the runtime's bridge, on the headless runtime: the
// names it answers, the arguments it reads and the texts a page gets back.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <optional>

#include "lib/dispatcher.h"
#include "runtime/clock.hpp"
#include "program.h"
#include "updates/feed_server.h"

namespace qk::app {
namespace {

using runtime::CommandOutcome;
using runtime::CommandRequest;
using runtime::Json;
using runtime::Responder;
using testing::Program;
using testing::ProgramOptions;

// Started at login with the tour done: nothing on screen, every command available.
ProgramOptions quiet(std::size_t workers = 4) {
    // --autostart makes launch_info report atLogin true, and welcomed makes it report firstRun
    // false. workers sets the size of the pool that async commands run on.
    ProgramOptions o;
    o.args = {"quellkey", "--autostart"};
    o.welcomed = true;
    o.workers = workers;
    return o;
}

// Builds the exact refusal text for one bad argument. For example, bad_arg("height", "fit_panel",
// "x") gives "invalid args `height` for command `fit_panel`: x".
std::string bad_arg(const std::string& key, const std::string& command, const std::string& error) {
    return "invalid args `" + key + "` for command `" + command + "`: " + error;
}
// The text for an absent key names both the command and the key twice, once in the wrapper and
// once in the inner message.
std::string missing(const std::string& key, const std::string& command) {
    return bad_arg(key, command, "command " + command + " missing required key " + key);
}

// One command call and its expected outcome: reply is compared only when ok is true, and error
// only when it is false.
struct Case {
    const char* name;
    std::string command;
    Json args;
    bool ok;
    Json reply;         // when ok
    std::string error;  // otherwise
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The error is left empty because an answering case never checks it.
Case answers(const char* name, std::string command, Json args, Json reply) {
    return Case{name, std::move(command), std::move(args), true, std::move(reply), ""};
}
// The reply is null because a refusing case never checks it.
Case refuses(const char* name, std::string command, Json args, std::string error) {
    return Case{name, std::move(command), std::move(args), false, nullptr, std::move(error)};
}

class Dispatch : public ::testing::TestWithParam<Case> {};

// Each case gets its own Program, so state from one call cannot leak into the next.
TEST_P(Dispatch, AnswersAsThePageExpects) {
    const Case& c = GetParam();
    Program p(quiet());
    const CommandOutcome out = p.call(c.command, c.args);
    EXPECT_EQ(out.ok, c.ok) << out.error << out.reply.dump();
    if (c.ok) {
        EXPECT_EQ(out.reply.dump(), c.reply.dump());
    } else {
        EXPECT_EQ(out.error, c.error);
    }
    // A case such as start_lock can leave a lock arming; ending the session brings the program
    // back to idle before it is destroyed.
    if (p.phase() != LockPhase::idle) p.end_session();
}

// The arguments read alone, as the fuzz target reads them, give the same verdict as the
// command itself.
TEST_P(Dispatch, ReadsTheArgumentsAloneAsTheCommandDoes) {
    // An unknown name gives read_command_args's own text, "no command `x`", which differs from the
    // dispatcher's "Command x not found". Only refusals that begin with "invalid args `" come from
    // reading arguments. Any other refusal, such as the unsupported helper, reads cleanly and
    // gives nullopt.
    const Case& c = GetParam();
    const auto names = command_names();
    // A name is known only if it matches an entry in the command table exactly.
    const bool known = std::any_of(names.begin(), names.end(), [&](const CommandName& n) { return n.name == c.command; });
    // The request carries the main window's label, as the page's calls do.
    CommandRequest request;
    request.window_label = "main";
    request.name = c.command;
    request.args = c.args;
    const std::optional<std::string> read = read_command_args(request);
    if (!known) {
        EXPECT_EQ(read, "no command `" + c.command + "`");
    } else if (!c.ok && c.error.starts_with("invalid args `")) {
        EXPECT_EQ(read, c.error);
    } else {
        EXPECT_EQ(read, std::nullopt);
    }
}

// The get_state reply with no lock: idle phase, null timers, no keys ignored and no error.
const Json kIdle = Json::parse(
    R"({"phase":"idle","armingMsLeft":null,"remainingMs":null,"totalMs":null,"keysIgnored":0,"error":null})");

// Name lookup is exact and case-sensitive. The shortest and longest registered names answer, while
// a capital, a trailing space, a prefix, a suffix or an empty name are refused. The refusal quotes
// the name as given, which explains the double space for TrailingSpace and Empty.
INSTANTIATE_TEST_SUITE_P(
    Names, Dispatch,
    ::testing::Values(answers("Shortest", "unlock", Json::object(), nullptr),
                      answers("Longest", "request_helper_access", Json::object(), nullptr),
                      refuses("Capital", "Unlock", Json::object(), "Command Unlock not found"),
                      refuses("TrailingSpace", "unlock ", Json::object(), "Command unlock  not found"),
                      refuses("Suffix", "unlocks", Json::object(), "Command unlocks not found"),
                      refuses("LongerThanAny", "request_helper_access_", Json::object(),
                              "Command request_helper_access_ not found"),
                      refuses("Prefix", "unloc", Json::object(), "Command unloc not found"),
                      refuses("Empty", "", Json::object(), "Command  not found")),
    [](const auto& info) { return std::string(info.param.name); });

// Replies from a freshly started headless program: the platform reads as windows with every
// permission not-needed, there is a single All keyboards entry, island prefs are null and
// detection is off. Replies are compared as dumped text, so key order matters too.
INSTANTIATE_TEST_SUITE_P(
    Replies, Dispatch,
    ::testing::Values(
        answers("GetState", "get_state", Json::object(), kIdle),
        answers("LaunchInfo", "launch_info", Json::object(), Json::parse(R"({"firstRun":false,"atLogin":true})")),
        answers("IslandPreviewing", "island_previewing", Json::object(), false),
        answers("IslandPrefs", "get_island_prefs", Json::object(),
                Json::parse(R"({"width":null,"radius":null,"scale":null,"layer":null})")),
        answers("AutoDetect", "get_auto_detect", Json::object(),
                Json::parse(R"({"enabled":false,"supported":false,"running":false,"needsPermission":false})")),
        answers("Keyboards", "list_keyboards", Json::object(),
                Json::parse(R"([{"id":"all","name":"All keyboards","kind":"all"}])")),
        answers("Permissions", "permissions", Json::object(),
                Json::parse(R"({"platform":"windows","accessibility":"not-needed","inputMonitoring":"not-needed",)"
                            R"("inputDevices":"not-needed","helper":"not-needed","secureInputHolder":null,"allGranted":true})")),
        answers("RefreshSystem", "refresh_system", {{"thorough", true}},
                Json::parse(R"({"permissions":{"platform":"windows","accessibility":"not-needed",)"
                            R"("inputMonitoring":"not-needed","inputDevices":"not-needed","helper":"not-needed",)"
                            R"("secureInputHolder":null,"allGranted":true},)"
                            R"("keyboards":[{"id":"all","name":"All keyboards","kind":"all"}]})")),
        refuses("InstallHelper", "install_helper", Json::object(), "unsupported: the keyboard helper is macOS only"),
        refuses("UninstallHelper", "uninstall_helper", Json::object(), "unsupported: the keyboard helper is macOS only"),
        answers("RequestPermissions", "request_permissions", Json::object(), nullptr),
        answers("OpenHelperSettings", "open_helper_settings", Json::object(), nullptr),
        answers("FinishWelcomeWithoutATour", "finish_welcome", Json::object(), nullptr),
        answers("HidePanel", "hide_panel", Json::object(), nullptr)),
    [](const auto& info) { return std::string(info.param.name); });

// Keys are read in the order each command declares them, and the first failure is reported. A u64
// refuses negative numbers and any floating point, even 60.0, while an f64 takes integers. An args
// value that is not an object reads as empty, so the number 5 for set_prefs reports a missing
// deviceIds. An optional key such as start_lock's durationSecs is skipped when absent, so an empty
// start_lock reports armDelayMs first.
INSTANTIATE_TEST_SUITE_P(
    Arguments, Dispatch,
    ::testing::Values(
        // Keys a command does not declare are never looked at; a value that is not an
        // object reads as an empty one.
        answers("ExtraKeysIgnored", "unlock", {{"label", "main"}, {"force", true}}, nullptr),
        answers("ArrayForNoArguments", "get_island_prefs", Json::array({1, 2}),
                Json::parse(R"({"width":null,"radius":null,"scale":null,"layer":null})")),
        refuses("NumberForArguments", "set_prefs", 5, missing("deviceIds", "set_prefs")),
        // set_prefs: deviceIds, coverScreen, durationSecs.
        answers("SetPrefs", "set_prefs", {{"deviceIds", {"all"}}, {"coverScreen", true}, {"durationSecs", 60}}, nullptr),
        answers("SetPrefsNullDuration", "set_prefs", {{"deviceIds", Json::array()}, {"coverScreen", false}, {"durationSecs", nullptr}},
                nullptr),
        answers("SetPrefsNoDuration", "set_prefs", {{"deviceIds", Json::array()}, {"coverScreen", false}, {"other", 1}},
                nullptr),
        refuses("SetPrefsNothing", "set_prefs", Json::object(), missing("deviceIds", "set_prefs")),
        refuses("SetPrefsNullList", "set_prefs", {{"deviceIds", nullptr}},
                bad_arg("deviceIds", "set_prefs", "invalid type: null, expected a sequence")),
        refuses("SetPrefsTextForList", "set_prefs", {{"deviceIds", "all"}},
                bad_arg("deviceIds", "set_prefs", R"(invalid type: string "all", expected a sequence)")),
        refuses("SetPrefsNumberInList", "set_prefs", {{"deviceIds", {"all", 7}}},
                bad_arg("deviceIds", "set_prefs", "invalid type: integer `7`, expected a string")),
        refuses("SetPrefsNoCover", "set_prefs", {{"deviceIds", Json::array()}}, missing("coverScreen", "set_prefs")),
        refuses("SetPrefsNullCover", "set_prefs", {{"deviceIds", Json::array()}, {"coverScreen", nullptr}},
                bad_arg("coverScreen", "set_prefs", "invalid type: null, expected a boolean")),
        refuses("SetPrefsNegativeDuration", "set_prefs",
                {{"deviceIds", Json::array()}, {"coverScreen", false}, {"durationSecs", -60}},
                bad_arg("durationSecs", "set_prefs", "invalid value: integer `-60`, expected u64")),
        refuses("SetPrefsFractionDuration", "set_prefs",
                {{"deviceIds", Json::array()}, {"coverScreen", false}, {"durationSecs", 1.5}},
                bad_arg("durationSecs", "set_prefs", "invalid type: floating point `1.5`, expected u64")),
        refuses("SetPrefsWholeFloatDuration", "set_prefs",
                {{"deviceIds", Json::array()}, {"coverScreen", false}, {"durationSecs", 60.0}},
                bad_arg("durationSecs", "set_prefs", "invalid type: floating point `60.0`, expected u64")),
        // fit_panel: any number, taken as a float.
        answers("FitPanelInteger", "fit_panel", {{"height", 300}}, nullptr),
        answers("FitPanelNegative", "fit_panel", {{"height", -300.5}}, nullptr),
        refuses("FitPanelText", "fit_panel", {{"height", "300"}},
                bad_arg("height", "fit_panel", R"(invalid type: string "300", expected f64)")),
        refuses("FitPanelNull", "fit_panel", {{"height", nullptr}},
                bad_arg("height", "fit_panel", "invalid type: null, expected f64")),
        refuses("FitPanelBool", "fit_panel", {{"height", true}},
                bad_arg("height", "fit_panel", "invalid type: boolean `true`, expected f64")),
        refuses("FitPanelNothing", "fit_panel", Json::object(), missing("height", "fit_panel")),
        // start_lock: durationSecs, armDelayMs, deviceIds, coverScreen; the first failure wins.
        refuses("StartLockNothing", "start_lock", Json::object(), missing("armDelayMs", "start_lock")),
        refuses("StartLockFractionDuration", "start_lock", {{"durationSecs", 1.5}},
                bad_arg("durationSecs", "start_lock", "invalid type: floating point `1.5`, expected u64")),
        refuses("StartLockNegativeDuration", "start_lock", {{"durationSecs", -5}, {"armDelayMs", 3000}},
                bad_arg("durationSecs", "start_lock", "invalid value: integer `-5`, expected u64")),
        refuses("StartLockNullDelay", "start_lock", {{"armDelayMs", nullptr}},
                bad_arg("armDelayMs", "start_lock", "invalid type: null, expected u64")),
        refuses("StartLockNegativeDelay", "start_lock", {{"armDelayMs", -1}},
                bad_arg("armDelayMs", "start_lock", "invalid value: integer `-1`, expected u64")),
        refuses("StartLockTextDelay", "start_lock", {{"armDelayMs", "3000"}},
                bad_arg("armDelayMs", "start_lock", R"(invalid type: string "3000", expected u64)")),
        refuses("StartLockNoDevices", "start_lock", {{"armDelayMs", 3000}}, missing("deviceIds", "start_lock")),
        refuses("StartLockTextCover", "start_lock",
                {{"armDelayMs", 3000}, {"deviceIds", Json::array()}, {"coverScreen", "yes"}},
                bad_arg("coverScreen", "start_lock", R"(invalid type: string "yes", expected a boolean)")),
        // The rest of the page arguments.
        refuses("SetAutostartNothing", "set_autostart", Json::object(), missing("enabled", "set_autostart")),
        refuses("SetAutostartText", "set_autostart", {{"enabled", "true"}},
                bad_arg("enabled", "set_autostart", R"(invalid type: string "true", expected a boolean)")),
        refuses("RefreshSystemNothing", "refresh_system", Json::object(), missing("thorough", "refresh_system")),
        refuses("SetAutoDetectNumber", "set_auto_detect", {{"enabled", 1}},
                bad_arg("enabled", "set_auto_detect", "invalid type: integer `1`, expected a boolean")),
        refuses("SetIslandPrefsNothing", "set_island_prefs", Json::object(), missing("prefs", "set_island_prefs")),
        refuses("SetIslandPrefsText", "set_island_prefs", {{"prefs", "wide"}},
                bad_arg("prefs", "set_island_prefs", R"(invalid type: string "wide", expected struct IslandPrefs)")),
        answers("SetIslandPrefsEmpty", "set_island_prefs", {{"prefs", Json::object()}}, nullptr),
        // put_off_update: the version put off; nothing waits here, so nothing changes.
        answers("PutOffUpdate", "put_off_update", {{"version", "1.2.0"}}, nullptr),
        refuses("PutOffUpdateNothing", "put_off_update", Json::object(), missing("version", "put_off_update")),
        refuses("PutOffUpdateNumber", "put_off_update", {{"version", 1.2}},
                bad_arg("version", "put_off_update", "invalid type: floating point `1.2`, expected a string"))),
    [](const auto& info) { return std::string(info.param.name); });

// coverScreen is optional for start_lock: left out or null reads as false, true reads as true, and
// a string is refused before any lock starts.
TEST(Dispatch, StartLockReadsCoverScreenAsOptional) {
    struct Cover {
        Json value;  // discarded: left out
        bool ok;
        bool cover_screen;
    };
    // A discarded Json value marks the case where the key is left out entirely, as opposed to
    // being sent as null.
    for (const Cover& c : {Cover{Json(Json::value_t::discarded), true, false}, Cover{nullptr, true, false},
                           Cover{true, true, true}, Cover{"true", false, false}}) {
        Program p(quiet());
        Json args = {{"armDelayMs", 10000}, {"deviceIds", {"kbd-1"}}};
        // The key is only added for the three cases that send a value.
        if (!c.value.is_discarded()) args["coverScreen"] = c.value;
        const CommandOutcome out = p.call("start_lock", args);
        SCOPED_TRACE(args.dump());
        ASSERT_EQ(out.ok, c.ok) << out.error;
        if (!c.ok) {
            EXPECT_EQ(p.phase(), LockPhase::idle);  // nothing started
            continue;
        }
        EXPECT_EQ(out.reply["phase"], "arming");
        EXPECT_EQ(out.reply["totalMs"], nullptr);  // no duration: a lock until unlocked
        {
            std::lock_guard lock(p.state().mutex);
            EXPECT_EQ(p.state().record.cover_screen, c.cover_screen);
            EXPECT_EQ(p.state().record.device_ids, (std::vector<std::string>{"kbd-1"}));
            EXPECT_FALSE(p.state().record.duration);
        }
        // The first call left the session arming, so a second start_lock is refused.
        EXPECT_EQ(p.call("start_lock", args).error, "A lock is already running");
        p.end_session();
    }
}

// durationSecs left out or null: a lock without a timer; a number: that many seconds.
TEST(Dispatch, StartLockReadsDurationSecsAsOptional) {
    // seconds is what the record should hold, and total_ms is what the reply should report.
    struct Duration {
        Json value;  // discarded: left out
        std::optional<std::int64_t> seconds;
        Json total_ms;
    };
    // A value of 90 gives a total of 90 × 1000 = 90000 ms in the reply and stores 90 seconds in
    // the record. An absent key or null leaves both empty.
    for (const Duration& d : {Duration{Json(Json::value_t::discarded), std::nullopt, nullptr},
                              Duration{nullptr, std::nullopt, nullptr}, Duration{90, 90, 90000}}) {
        Program p(quiet());
        Json args = {{"armDelayMs", 10000}, {"deviceIds", Json::array()}};
        if (!d.value.is_discarded()) args["durationSecs"] = d.value;
        SCOPED_TRACE(args.dump());
        const CommandOutcome out = p.call("start_lock", args);
        ASSERT_TRUE(out.ok) << out.error;
        EXPECT_EQ(out.reply["phase"], "arming");
        EXPECT_EQ(out.reply["totalMs"], d.total_ms);
        {
            std::lock_guard lock(p.state().mutex);
            const auto& duration = p.state().record.duration;
            // An empty duration maps to nullopt, so it compares equal to the no-timer cases.
            EXPECT_EQ(duration ? std::optional<std::int64_t>(duration->count()) : std::nullopt, d.seconds);
        }
        p.end_session();
    }
}

// The preview flag as the panel reads it: false before a preview, true while it shows,
// false once it has ended.
TEST(Dispatch, IslandPreviewingAnswersTrueDuringAPreview) {
    // Through the override, the program sleeps on the virtual clock, and time passes only when
    // run_for moves it.
    auto clock = std::make_shared<runtime::VirtualClock>();
    runtime::ClockOverride use_clock{clock};
    Program p(quiet());
    EXPECT_EQ(p.call("island_previewing").reply, false);
    ASSERT_TRUE(p.call("preview_island").ok);
    EXPECT_EQ(p.call("island_previewing").reply, true);
    // The re-focus and the end of the preview sleep; just before 4 s it still shows.
    ASSERT_TRUE(clock->wait_for_sleepers(2));
    // At 3999 ms the preview still shows; one more millisecond reaches 4000 ms, when it ends.
    ASSERT_TRUE(clock->run_for(std::chrono::milliseconds(3999)));
    EXPECT_EQ(p.call("island_previewing").reply, true);
    ASSERT_TRUE(clock->run_for(std::chrono::milliseconds(1)));
    // The end of the preview is queued for the event loop, and draining runs it before the flag is
    // read.
    p.rt().drain();
    EXPECT_EQ(p.call("island_previewing").reply, false);
}

// A refused set_prefs applies none of its arguments, not even the valid deviceIds and
// durationSecs. The prefs stay as the earlier accepted call left them.
TEST(Dispatch, SetPrefsThatIsRefusedChangesNothing) {
    Program p(quiet());
    ASSERT_TRUE(p.call("set_prefs", {{"deviceIds", {"kbd-1"}}, {"coverScreen", true}, {"durationSecs", 120}}).ok);
    EXPECT_EQ(p.call("set_prefs", {{"deviceIds", {"kbd-2"}}, {"durationSecs", 60}}).error,
              missing("coverScreen", "set_prefs"));
    std::lock_guard lock(p.state().mutex);
    const LockPrefs& prefs = p.state().record.prefs;
    EXPECT_EQ(prefs.device_ids, (std::vector<std::string>{"kbd-1"}));
    EXPECT_TRUE(prefs.cover_screen);
    // duration_secs is unsigned, which is why it is compared against 120u.
    EXPECT_EQ(prefs.duration_secs, 120u);
}

// The integer height 300 reaches set_size as 300.0. The width of 380.0 comes from the program, not
// from the arguments.
TEST(Dispatch, FitPanelTakesAnIntegerAsAFloat) {
    Program p(quiet());
    // Startup's own set_size calls are dropped, so only the one from fit_panel is counted.
    p.rt().clear_records();
    ASSERT_TRUE(p.call("fit_panel", {{"height", 300}}).ok);
    const auto sizes = p.rt().calls(runtime::headless::Op::set_size);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0].detail.dump(), "[380.0,300.0]");
}

// ---- where the commands run ----------------------------------------------------------

// Keeps every worker of the pool busy until opened.
class PoolGate {
public:
    // Each of the given number of tasks blocks on one shared future. When the count matches the
    // pool size, every worker is busy, and any async command stays queued until open is called.
    PoolGate(const runtime::App& app, std::size_t workers) {
        std::shared_future<void> opened = open_.get_future().share();
        for (std::size_t i = 0; i < workers; ++i) app.spawn([opened] { opened.wait(); });
    }
    // Opening on destruction releases blocked workers even when an assertion ends the test early.
    ~PoolGate() { open(); }
    // opened_ guards against a second set_value, which a promise rejects with an exception.
    void open() {
        if (!opened_) open_.set_value();
        opened_ = true;
    }

private:
    std::promise<void> open_;
    bool opened_ = false;
};

// A zero timeout only polls the future, so checking it never blocks the test.
bool ready(std::future<CommandOutcome>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

// First the command table must split into exactly these 20 sync and 9 async names. Then, with both
// workers blocked, draining the event loop completes every sync call while every async call waits.
TEST(Dispatch, TwentyRunOnTheEventLoopAndNineOnTheWorkers) {
    // Valid arguments for every command that takes some.
    const std::map<std::string, Json> args = {
        {"set_prefs", {{"deviceIds", Json::array()}, {"coverScreen", false}}},
        {"fit_panel", {{"height", 400}}},
        {"start_lock", {{"armDelayMs", 10000}, {"deviceIds", Json::array()}}},
        {"set_autostart", {{"enabled", false}}},
        {"refresh_system", {{"thorough", false}}},
        {"set_auto_detect", {{"enabled", false}}},
        {"set_island_prefs", {{"prefs", Json::object()}}},
        {"put_off_update", {{"version", "1.2.0"}}},
    };
    const std::vector<std::string> sync = {
        "unlock",        "quit_app",       "get_state",        "set_prefs",        "fit_panel",
        "start_lock",    "hide_panel",     "launch_info",      "panel_layout",     "get_autostart",
        "set_autostart", "preview_island", "finish_welcome",   "get_auto_detect",  "get_island_prefs",
        "set_island_prefs", "island_previewing", "request_permissions", "open_helper_settings", "put_off_update"};
    const std::vector<std::string> async = {"permissions",      "refresh_system",   "list_keyboards",
                                            "install_helper",   "uninstall_helper", "request_helper_access",
                                            "set_auto_detect",  "check_for_update", "install_update"};
    std::vector<std::string> table_sync, table_async;
    // Commands are split by their Runs field and sorted, so the comparison ignores the table's
    // order.
    for (const CommandName& c : command_names()) (c.runs == Runs::sync ? table_sync : table_async).emplace_back(c.name);
    std::sort(table_sync.begin(), table_sync.end());
    std::sort(table_async.begin(), table_async.end());
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // ASSERT stops the test here, so the readiness checks below only run on lists that match the
    // table.
    ASSERT_EQ(table_sync, sorted(sync));
    ASSERT_EQ(table_async, sorted(async));

    // The pool size and the gate's count must be equal, or an idle worker would let async commands
    // finish.
    Program p(quiet(2));
    PoolGate gate(p.app(), 2);
    std::map<std::string, std::future<CommandOutcome>> outcomes;
    for (const std::string& name : sync) {
        // Quitting ends the runtime, and a preview keeps its islands for 4 s: both are
        // left out here and covered on their own.
        if (name == "quit_app" || name == "preview_island") continue;
        auto it = args.find(name);
        // invoke returns a future for each call instead of waiting for it.
        outcomes[name] = p.rt().invoke("main", name, it == args.end() ? Json::object() : it->second);
    }
    for (const std::string& name : async) {
        auto it = args.find(name);
        outcomes[name] = p.rt().invoke("main", name, it == args.end() ? Json::object() : it->second);
    }
    // Sync commands run on the event loop, so draining the loop completes them.
    p.rt().drain();
    for (auto& [name, outcome] : outcomes) {
        const bool is_sync = std::find(sync.begin(), sync.end(), name) != sync.end();
        EXPECT_EQ(ready(outcome), is_sync) << name;
    }
    // Once the workers are free, every async call finishes. Each outcome may still be an error,
    // such as the unsupported helper, but no name may be unknown to the dispatcher.
    gate.open();
    for (auto& [name, outcome] : outcomes) {
        const CommandOutcome out = outcome.get();
        EXPECT_NE(out.error, "Command " + name + " not found");
    }
    // start_lock left a lock arming, so the session is ended before the program goes away.
    p.end_session();
}

// What the update card gets back for each kind of feed: the update in its key order,
// null for none (also while nothing is published), or the check's failure unchanged.
TEST(Dispatch, CheckForUpdateRepliesWithTheUpdateNullOrTheFailure) {
    // A local feed server; serve maps a path to a status code and, optionally, a body.
    testing::FeedServer feed;
    feed.serve("/update.json", 200,
               R"({"version":"1.2.0","notes":"Faster unlock.","pub_date":"2026-11-02T09:30:00Z",)"
               R"("platforms":{"windows-x86_64-nsis":{"url":"https://dl.example/q.exe","signature":"c2ln"}}})");
    // This feed offers version 1.1.0, the version the reply reports as currentVersion, so there is
    // no update to offer.
    feed.serve("/same.json", 200, R"({"version":"1.1.0","url":"https://dl.example/q.exe","signature":"c2ln"})");
    // A 204 with no body counts as no update.
    feed.serve("/none.json", 204);
    // A repeated version key makes the manifest unreadable.
    feed.serve("/twice.json", 200,
               R"({"version":"1.2.0","name":"1.2.0","url":"https://dl.example/q.exe","signature":"c2ln"})");
    struct Expected {
        const char* path;
        bool ok;
        std::string reply_or_error;
    };
    // /unpublished.json is never served, and it still reads as no update rather than as a failure.
    const Expected cases[] = {
        {"/update.json", true, R"({"version":"1.2.0","currentVersion":"1.1.0","notes":"Faster unlock."})"},
        {"/same.json", true, "null"},
        {"/none.json", true, "null"},
        {"/unpublished.json", true, "null"},
        {"/twice.json", false,
         "the update manifest at " + feed.url("/twice.json") + " could not be read: duplicate field `version`"},
    };
    for (const Expected& e : cases) {
        SCOPED_TRACE(e.path);
        ProgramOptions options = quiet();
        // Each program checks a single endpoint, so each case sees only its own feed.
        options.update_endpoints = {feed.url(e.path)};
        Program p(options);
        const CommandOutcome out = p.call("check_for_update");
        ASSERT_EQ(out.ok, e.ok) << out.error << out.reply.dump();
        // The update reply keeps only version, currentVersion and notes, in that order; pub_date
        // and platforms are left out.
        EXPECT_EQ(e.ok ? out.reply.dump() : out.error, e.reply_or_error);
    }
}

// With the only worker blocked, dispatch_command reports the call as handled without answering.
// The missing thorough key is found only when the task runs, and the refusal is delivered from a
// worker thread.
TEST(Dispatch, AnAsyncCommandReadsItsArgumentsInItsTask) {
    Program p(quiet(1));
    PoolGate gate(p.app(), 1);
    std::promise<std::pair<CommandOutcome, bool>> delivered;
    auto outcome = delivered.get_future();
    // The callback records whether it runs on a worker thread, which shows where the arguments
    // were read.
    Responder responder("refresh_system", [&delivered, app = p.app()](CommandOutcome o) {
        delivered.set_value({std::move(o), app.runtime().is_worker_thread()});
    });
    CommandRequest request{"main", "refresh_system", Json::object(), false, true};
    // The dispatcher is called on the main thread. handled.ok() says that run succeeded, and
    // *handled is dispatch_command's own result.
    const auto handled = p.app().run_on_main_thread_sync(
        [&] { return dispatch_command(p.app(), std::move(request), responder); });
    ASSERT_TRUE(handled.ok());
    EXPECT_TRUE(*handled);
    EXPECT_FALSE(responder.answered());  // nothing read yet
    gate.open();
    const auto [out, on_worker] = outcome.get();
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, missing("thorough", "refresh_system"));
    EXPECT_TRUE(on_worker);
}

// Two workers let permissions finish while set_auto_detect's task waits for the held state mutex,
// so replies arrive in the order their work completes, not the order they were sent.
TEST(Dispatch, AsyncRepliesArriveAsTheirBodiesComplete) {
    Program p(quiet(2));
    std::future<CommandOutcome> first;
    {
        // The detection switch waits for the session's lock; the permissions do not.
        std::unique_lock held(p.state().mutex);
        first = p.rt().invoke("main", "set_auto_detect", {{"enabled", true}});
        const CommandOutcome second = p.rt().invoke("main", "permissions").get();
        EXPECT_TRUE(second.ok);
        EXPECT_FALSE(ready(first));
    }
    // Once the mutex is released, the detection switch finishes with the same on status that
    // set_auto_detect gives directly.
    const CommandOutcome out = first.get();
    EXPECT_EQ(out.reply.dump(), R"({"enabled":true,"supported":false,"running":false,"needsPermission":true})");
}

// A binary payload has no keys, so a command that reads keys is refused at its first declared key.
// get_state reads no keys and succeeds.
TEST(Dispatch, ABytesPayloadIsRefusedByCommandsThatReadKeys) {
    Program p(quiet());
    // Dispatches one named command with a three-byte binary payload on the main thread and waits
    // for the outcome its responder delivers.
    auto send = [&](std::string name) {
        std::promise<CommandOutcome> delivered;
        auto outcome = delivered.get_future();
        Responder responder(name, [&delivered](CommandOutcome o) { delivered.set_value(std::move(o)); });
        CommandRequest request{"main", name, Json::binary({1, 2, 3}), true, true};
        // The outcome delivered to the responder is what the checks use, so dispatch_command's
        // return value is discarded on purpose.
        base::ignore_result(
            p.app().run_on_main_thread_sync([&] { return dispatch_command(p.app(), std::move(request), responder); }),
            "the delivered outcome is what is checked");
        return outcome.get();
    };
    EXPECT_EQ(send("set_prefs").error,
              bad_arg("deviceIds", "set_prefs",
                      "command set_prefs expected a value for key deviceIds but the IPC call used a bytes payload"));
    EXPECT_EQ(send("set_auto_detect").error,
              bad_arg("enabled", "set_auto_detect",
                      "command set_auto_detect expected a value for key enabled but the IPC call used a bytes payload"));
    EXPECT_TRUE(send("get_state").ok);
}

}  // namespace
}  // namespace qk::app
