// The bridge as a page uses it: invoke with its one outcome per call, the built-in
// commands behind the permission table, and events reaching only the listeners of the
// windows they are sent to.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "fixture.hpp"

namespace qk::runtime::gtk::testing {
namespace {

// Runs `call` (an expression giving a promise) in the page and reports its outcome.
Json outcome_of(const std::string& label, const std::string& call) {
    // Awaits the expression in the page and reports either its value or the rejection with its
    // typeof, so tests can check that refusals arrive as strings; if evaluate itself fails, the
    // test fails and a null Json is returned.
    auto r = runtime().evaluate(label, "try { return { ok: true, value: await (" + call +
                                           ") }; } catch (e) { return { ok: false, error: e, type: typeof e }; }");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
}

// Opens a 320 by 200 "main" window for each test; TearDown clears any extra dispatcher so one
// test's commands cannot answer in the next, then closes every window.
class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        WindowBuilder b;
        b.label = "main";
        b.inner_size = {320, 200};
        ASSERT_TRUE(open_window(b).ok());
    }
    void TearDown() override {
        set_extra_commands(nullptr);
        close_all_windows();
    }
};

TEST_F(Bridge, TheGlobalExistsBeforeThePageScripts) {
    // The page records what it saw of the global when its own scripts started; "object" means the
    // global was already defined by then.
    auto seen = runtime().evaluate("main", "return window.__runtimeAtPageStart;");
    ASSERT_TRUE(seen.ok()) << seen.error();
    EXPECT_EQ(*seen, "object");
    // Sorted so that the check does not depend on key order: exactly invoke, listen and version
    // are exposed.
    auto methods = runtime().evaluate("main", "return Object.keys(window.__QK_RUNTIME__).sort();");
    EXPECT_EQ(*methods, (Json{"invoke", "listen", "version"}));
}

TEST_F(Bridge, InvokeRepliesAndRejects) {
    struct Case {
        const char* call;
        Json expected;
    };
    // Each call settles with a value or a string rejection: refuse prefixes its text with "Nope:
    // ", whoami reports the calling label and that it ran on the loop thread, a Uint8Array goes as
    // a byte payload, and set_title has no grant.
    const Case cases[] = {
        {"__QK_RUNTIME__.invoke('echo', { a: 1, b: [true, 'x'], c: null })",
         Json{{"ok", true}, {"value", {{"a", 1}, {"b", {true, "x"}}, {"c", nullptr}}}}},
        {"__QK_RUNTIME__.invoke('refuse', { text: 'not now' })",
         Json{{"ok", false}, {"error", "Nope: not now"}, {"type", "string"}}},
        {"__QK_RUNTIME__.invoke('no_such_command', {})",
         Json{{"ok", false}, {"error", "Command no_such_command not found"}, {"type", "string"}}},
        {"__QK_RUNTIME__.invoke('drop', {})",
         Json{{"ok", false}, {"error", "Command drop ended without a reply"}, {"type", "string"}}},
        {"__QK_RUNTIME__.invoke('whoami', {})",
         Json{{"ok", true}, {"value", {{"label", "main"}, {"loop", true}}}}},
        {"__QK_RUNTIME__.invoke('bytes', new Uint8Array([1, 2, 3]))",
         Json{{"ok", true}, {"value", {{"bytes", true}, {"size", 3}}}}},
        {"__QK_RUNTIME__.version()", Json{{"ok", true}, {"value", "1.1.0"}}},
        {"__QK_RUNTIME__.invoke('plugin:window|set_title', { title: 'x' })",
         Json{{"ok", false}, {"error", "Command plugin:window|set_title not allowed by ACL"}, {"type", "string"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome_of("main", c.call), c.expected) << c.call;
}

TEST_F(Bridge, AnAsynchronousReplyFromAWorkerArrives) {
    // Several at once, answered out of order by the workers: each promise gets its own.
    auto r = outcome_of("main",
                        "Promise.all([150, 10, 80].map((ms) => __QK_RUNTIME__.invoke('later', { ms })"
                        ".then((v) => ({ ms, v }))))");
    Json worker{{"from", "worker"}, {"worker", true}};
    // The replies arrive after 10, 80 and 150 ms, yet each value sits at its own call's place in
    // Promise.all's order.
    EXPECT_EQ(r, (Json{{"ok", true},
                       {"value", {{{"ms", 150}, {"v", worker}}, {{"ms", 10}, {"v", worker}}, {{"ms", 80}, {"v", worker}}}}}));
}

TEST_F(Bridge, EveryCallGetsExactlyOneOutcome) {
    // A command that answers twice, from two threads: the page sees the first answer only,
    // and the next call is unaffected. The page calls on once the second answer has been
    // given: "second_given" is answered by the worker that gave it, after it.
    auto given = std::make_shared<std::promise<bool>>();
    // Shared so that the second command's worker can wait on it while the first command's worker
    // sets it.
    auto second = given->get_future().share();
    set_extra_commands([given, second](CommandRequest r, Responder out) {
        if (r.name == "twice") {
            out.resolve("first");
            // The rejection after a resolve is turned away, and its result, false, is what the
            // promise carries.
            runtime().spawn([out, given] { given->set_value(out.reject("second")); });
            return true;
        }
        if (r.name == "second_given") {
            // Blocks its worker until the second answer has been attempted, so the page's next
            // await cannot finish before it.
            runtime().spawn([out, second] { out.resolve(second.get()); });
            return true;
        }
        return false;
    });
    auto r = outcome_of("main",
                        "(async () => { const a = await __QK_RUNTIME__.invoke('twice', {});"
                        " const refused = await __QK_RUNTIME__.invoke('second_given', {});"
                        " const b = await __QK_RUNTIME__.invoke('echo', { n: 2 }); return [a, refused, b]; })()");
    // The second answer was turned away (false), and the page saw the first.
    EXPECT_EQ(r, (Json{{"ok", true}, {"value", {"first", false, {{"n", 2}}}}}));
}

TEST_F(Bridge, AWindowOutsideTheGrantsIsRefusedBuiltIns) {
    WindowBuilder b;
    b.label = "islands";  // matches no pattern
    b.inner_size = {200, 100};
    ASSERT_TRUE(open_window(b).ok());
    // version() is the built-in plugin:app|version and listen() is plugin:event|listen, both
    // refused for a label no grant matches.
    EXPECT_EQ(outcome_of("islands", "__QK_RUNTIME__.version()"),
              (Json{{"ok", false}, {"error", "Command plugin:app|version not allowed by ACL"}, {"type", "string"}}));
    EXPECT_EQ(outcome_of("islands", "__QK_RUNTIME__.listen('x', () => {})"),
              (Json{{"ok", false}, {"error", "Command plugin:event|listen not allowed by ACL"}, {"type", "string"}}));
    // The program's own commands need no grant.
    EXPECT_EQ(outcome_of("islands", "__QK_RUNTIME__.invoke('echo', { x: 1 })"),
              (Json{{"ok", true}, {"value", {{"x", 1}}}}));
}

// Calls of the "held" command, answered only when the test says so.
struct Held {
    // Guards calls, which the dispatcher fills on the loop thread while the test reads and answers
    // from its own thread.
    std::mutex m;
    std::vector<Responder> calls;
    size_t size() {
        std::lock_guard lock(m);
        return calls.size();
    }
    void answer_all(const Json& value) {
        std::vector<Responder> now;
        {
            std::lock_guard lock(m);
            // Takes the calls out under the lock and answers them after it is released, so no
            // resolve runs while m is held.
            now.swap(calls);
        }
        for (auto& r : now) r.resolve(value);
    }
};

Dispatcher holding(std::shared_ptr<Held> held) {
    return [held](const CommandRequest& r, Responder out) {
        // Other names return false and are left to the fixture's own commands, such as echo.
        if (r.name != "held") return false;
        std::lock_guard lock(held->m);
        held->calls.push_back(std::move(out));
        return true;
    };
}

TEST_F(Bridge, RepliesToAClosedWindowGoNowhere) {
    auto held = std::make_shared<Held>();
    set_extra_commands(holding(held));
    // The five invokes are not awaited, so evaluate returns at once with the calls still pending.
    ASSERT_TRUE(runtime().evaluate("main", "for (let i = 0; i < 5; i++) __QK_RUNTIME__.invoke('held', {}); return true;").ok());
    ASSERT_TRUE(eventually([&] { return held->size() == 5; }));
    // The window closes while all five calls are held, and the answers come only once it is gone.
    ASSERT_TRUE(runtime().close_window("main").ok());
    ASSERT_TRUE(eventually([] { return !runtime().has_window("main"); }));
    held->answer_all("late");
    // A window of the same label afterwards starts clean.
    WindowBuilder b;
    b.label = "main";
    b.inner_size = {320, 200};
    ASSERT_TRUE(open_window(b).ok());
    EXPECT_EQ(outcome_of("main", "__QK_RUNTIME__.invoke('echo', { x: 1 })"), (Json{{"ok", true}, {"value", {{"x", 1}}}}));
}

TEST_F(Bridge, RepliesToTheOldPageNeverReachTheReloadedOne) {
    auto held = std::make_shared<Held>();
    set_extra_commands(holding(held));
    // Marks the old page with __old before reloading; the wait below ends only on a fresh page
    // whose __received is set up again.
    ASSERT_TRUE(runtime().evaluate("main", "for (let i = 0; i < 5; i++) __QK_RUNTIME__.invoke('held', {});"
                                           " window.__old = true; location.reload(); return true;").ok());
    ASSERT_TRUE(eventually([&] { return held->size() == 5; }));
    ASSERT_TRUE(eventually([&] {
        auto r = runtime().evaluate("main", "return window.__old === undefined && window.__received !== undefined;");
        return r.ok() && *r == true;
    }));
    // The new page's own call is waiting when the old page's replies come.
    ASSERT_TRUE(runtime().evaluate("main", "window.__fresh = __QK_RUNTIME__.invoke('held', {}); return true;").ok());
    ASSERT_TRUE(eventually([&] { return held->size() == 6; }));
    std::vector<Responder> calls;
    {
        std::lock_guard lock(held->m);
        calls.swap(held->calls);
    }
    // The five old calls are answered first; the new page's promise must still settle with
    // "fresh", untouched by the replies meant for the old page.
    for (size_t i = 0; i < 5; ++i) calls[i].resolve("stale");
    calls[5].resolve("fresh");
    EXPECT_EQ(outcome_of("main", "window.__fresh"), (Json{{"ok", true}, {"value", "fresh"}}));
    EXPECT_EQ(outcome_of("main", "__QK_RUNTIME__.invoke('echo', { x: 2 })"), (Json{{"ok", true}, {"value", {{"x", 2}}}}));
}

TEST_F(Bridge, EvaluateOnTheLoopThreadIsRefusedAtOnce) {
    // Both calls would wait for work that needs the event loop, so from the loop thread they
    // return an error at once instead of waiting out the 60 seconds.
    auto r = app().run_on_main_thread_sync([] { return runtime().evaluate("main", "return 1;", std::chrono::seconds(60)); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "evaluate called from the event-loop thread");
    auto w = app().run_on_main_thread_sync([]() -> Result<int> { return runtime().wait_for_exit(std::chrono::seconds(60)); });
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), "wait_for_exit called from the event-loop thread");
}

// Texts that would break out of a script built by pasting them in: each arrives exactly
// as sent, and none of it runs.
TEST_F(Bridge, HostileEventNamesPayloadsAndRejectionsArriveAsSent) {
    // Quote breakouts, line and paragraph separators, script tags and a template literal, each
    // tried as an event name, a payload and a rejection text.
    const std::string hostile[] = {
        "a\"); window.__pwned = 1; (\"",
        "'); window.__pwned = 2; //",
        "x\u2028y\u2029z",
        "</script><script>window.__pwned = 3</script><!--",
        "`${window.__pwned = 4}`",
    };
    for (const auto& text : hostile) {
        SCOPED_TRACE(text);
        // Json::dump quotes the text as a script string literal; __subscribe sets up a listener
        // that records each event in __received under its name.
        ASSERT_TRUE(runtime().evaluate("main", "return await window.__subscribe(" + Json(text).dump() + ");").ok());
        Json payload{{"t", text}, {"list", {text, 1, nullptr}}};
        ASSERT_TRUE(runtime().emit_to("main", text, payload).ok());
        Json got;
        ASSERT_TRUE(eventually([&] {
            auto r = runtime().evaluate("main", "return window.__received[" + Json(text).dump() + "] || [];");
            // The assignment keeps the last read, so the check below sees exactly what ended the
            // wait.
            return r.ok() && (got = *r).size() == 1;
        }));
        EXPECT_EQ(got[0], (Json{{"event", text}, {"payload", payload}}));
        // Replaces the dispatcher on each pass so that the rejection carries this pass's text.
        set_extra_commands([text](CommandRequest r, Responder out) {
            if (r.name != "hostile") return false;
            out.reject(text);
            return true;
        });
        EXPECT_EQ(outcome_of("main", "__QK_RUNTIME__.invoke('hostile', {})"),
                  (Json{{"ok", false}, {"error", text}, {"type", "string"}}));
    }
    // Bytes that are not UTF-8 arrive replaced, never as script.
    const std::string invalid = "\xff\xfe'); window.__pwned = 5; //";
    ASSERT_TRUE(runtime().evaluate("main", "return await window.__subscribe('bytes');").ok());
    ASSERT_TRUE(runtime().emit_to("main", "bytes", Json{{"t", invalid}}).ok());
    Json got;
    ASSERT_TRUE(eventually([&] {
        auto r = runtime().evaluate("main", "return window.__received.bytes || [];");
        return r.ok() && (got = *r).size() == 1;
    }));
    // Each of the two invalid bytes becomes one U+FFFD, and the rest arrives unchanged.
    EXPECT_EQ(got[0]["payload"]["t"], "\ufffd\ufffd'); window.__pwned = 5; //");
    set_extra_commands([invalid](CommandRequest r, Responder out) {
        if (r.name != "hostile") return false;
        out.reject(invalid);
        return true;
    });
    EXPECT_EQ(outcome_of("main", "__QK_RUNTIME__.invoke('hostile', {})"),
              (Json{{"ok", false}, {"error", "\ufffd\ufffd'); window.__pwned = 5; //"}, {"type", "string"}}));
    // Any text that had run as script would have set __pwned to a number.
    auto pwned = runtime().evaluate("main", "return window.__pwned ?? null;");
    ASSERT_TRUE(pwned.ok()) << pwned.error();
    EXPECT_TRUE(pwned->is_null()) << *pwned;
}

// Adds two more windows, and "main", "island-0" and "overlay-1" each subscribe to "ping".
class Events : public Bridge {
protected:
    void SetUp() override {
        Bridge::SetUp();
        for (const char* label : {"island-0", "overlay-1"}) {
            WindowBuilder b;
            b.label = label;
            b.inner_size = {200, 100};
            ASSERT_TRUE(open_window(b).ok());
        }
        for (const char* label : {"main", "island-0", "overlay-1"})
            ASSERT_TRUE(runtime().evaluate(label, "return await window.__subscribe('ping');").ok());
    }
    static Json received(const std::string& label) {
        auto r = runtime().evaluate(label, "return window.__received.ping || [];");
        // On failure, the error text is returned as Json so the comparison fails while showing it.
        return r.ok() ? *r : Json(r.error());
    }
};

TEST_F(Events, EmitToReachesOnlyTheTarget) {
    // Only island-0 gets the targeted ping, while the broadcast reaches all three, so island-0
    // sees both, in the order they were sent.
    ASSERT_TRUE(runtime().emit_to("island-0", "ping", Json{{"n", 1}}).ok());
    ASSERT_TRUE(runtime().emit("ping", "all").ok());
    Json both = Json::array({{{"event", "ping"}, {"payload", {{"n", 1}}}}, {{"event", "ping"}, {"payload", "all"}}});
    Json all = Json::array({{{"event", "ping"}, {"payload", "all"}}});
    // Waits until the broadcast has reached the other two windows, so the exact comparisons below
    // do not race a late arrival.
    ASSERT_TRUE(eventually([&] { return received("overlay-1").size() == 1 && received("main").size() == 1; }));
    ASSERT_TRUE(eventually([&] { return received("island-0").size() == 2; }));
    EXPECT_EQ(received("island-0"), both);
    EXPECT_EQ(received("main"), all);
    EXPECT_EQ(received("overlay-1"), all);
}

// A page that begins to listen can be told at once what it missed: what the handler sends
// reaches the listener that has just been set up.
TEST_F(Events, WhatIsSentAsAPageBeginsToListenReachesItsListener) {
    // Clears the listen handler when the test ends, even when an assertion returns early.
    struct Reset {
        ~Reset() { set_listen_handler(nullptr); }
    } reset;
    // Called as a page begins to listen; for "missed" it sends the window its own label, which
    // must reach the listener just set up.
    set_listen_handler([](Window w, std::string_view event) {
        if (event == "missed") base::ignore_result(w.app().emit_to(w.label(), "missed", w.label()), "the page's record is what is checked");
    });
    ASSERT_TRUE(runtime().evaluate("island-0", "return await window.__subscribe('missed');").ok());
    auto missed = [](const std::string& label) {
        auto r = runtime().evaluate(label, "return window.__received.missed || [];");
        return r.ok() ? *r : Json(r.error());
    };
    ASSERT_TRUE(eventually([&] { return missed("island-0").size() == 1; }));
    EXPECT_EQ(missed("island-0"), Json::array({{{"event", "missed"}, {"payload", "island-0"}}}));
}

TEST_F(Events, EventsFromWorkersKeepTheirOrderAndNullPayloads) {
    // block_on runs the emits off the loop thread; all 21 must arrive in order, the last with its
    // null payload kept.
    ASSERT_TRUE(
        app()
            .block_on([] {
                for (int i = 0; i < 20; ++i)
                    base::ignore_result(runtime().emit_to("main", "ping", i), "the page's record is what is checked");
                base::ignore_result(runtime().emit_to("main", "ping", nullptr), "the page's record is what is checked");
            })
            .ok());
    ASSERT_TRUE(eventually([&] { return received("main").size() == 21; }));
    Json got = received("main");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i]["payload"], i);
    EXPECT_TRUE(got[20]["payload"].is_null());
}

TEST_F(Events, UnsubscribingStopsDelivery) {
    ASSERT_TRUE(runtime().evaluate("main", "window.__unlisten.ping(); return true;").ok());
    // The unlisten travels to the native side; an echo after it proves it has arrived.
    ASSERT_TRUE(runtime().evaluate("main", "return await __QK_RUNTIME__.invoke('echo', {});").ok());
    ASSERT_TRUE(runtime().emit("ping", 1).ok());
    // Waiting for island-0's copy and then one more echo round trip gives main's copy time to
    // arrive, had it still been listening.
    ASSERT_TRUE(eventually([&] { return received("island-0").size() == 1; }));
    ASSERT_TRUE(runtime().evaluate("main", "return await __QK_RUNTIME__.invoke('echo', {});").ok());
    EXPECT_EQ(received("main"), Json::array());
}

TEST_F(Events, ANavigationThatLeavesThePageInPlaceKeepsItsListeners) {
    // The finished loads of "welcome", counted: the one that fails ends with one too.
    auto finished = std::make_shared<std::atomic<int>>(0);
    WindowBuilder b;
    b.label = "welcome";
    b.inner_size = {200, 100};
    // Counts every finished load, including the one for the download, which ends without replacing
    // the page.
    b.on_page_load = [finished](Window, const PageLoadEvent& e) {
        if (e.kind == PageLoadKind::finished) ++*finished;
    };
    ASSERT_TRUE(open_window(b).ok());
    ASSERT_TRUE(runtime().evaluate("welcome", "return await window.__subscribe('ping');").ok());
    ASSERT_TRUE(runtime().emit_to("welcome", "ping", 1).ok());
    ASSERT_TRUE(eventually([&] { return received("welcome").size() == 1; }));
    // Served as a download: the navigation starts and ends without a new page.
    ASSERT_TRUE(runtime().evaluate("welcome", "window.__stay = true; location.href = '/blob.bin'; return true;").ok());
    // The first finished load is the window's own page, so a count of two means the download
    // navigation has ended.
    ASSERT_TRUE(eventually([&] { return *finished >= 2; }));
    // __stay still being set shows the page was not replaced, so its listener must still receive
    // the next ping.
    auto stayed = runtime().evaluate("welcome", "return window.__stay === true;");
    ASSERT_TRUE(stayed.ok()) << stayed.error();
    ASSERT_EQ(*stayed, true);
    ASSERT_TRUE(runtime().emit_to("welcome", "ping", 2).ok());
    ASSERT_TRUE(eventually([&] { return received("welcome").size() == 2; })) << received("welcome");
    EXPECT_EQ(received("welcome")[1]["payload"], 2);
}

TEST_F(Events, AReloadedPageKeepsNoListenerOfTheOldPage) {
    ASSERT_TRUE(runtime().evaluate("main", "window.__old = true; location.reload(); return true;").ok());
    ASSERT_TRUE(eventually([&] {
        auto r = runtime().evaluate("main", "return window.__old === undefined && window.__received !== undefined;");
        return r.ok() && *r == true;
    }));
    // The reloaded page subscribed to nothing, so any ping in its record would come from the old
    // page's listener carrying over.
    ASSERT_TRUE(runtime().emit("ping", 1).ok());
    ASSERT_TRUE(eventually([&] { return received("island-0").size() == 1; }));
    ASSERT_TRUE(runtime().evaluate("main", "return await __QK_RUNTIME__.invoke('echo', {});").ok());
    EXPECT_EQ(received("main"), Json::array());
}

}  // namespace
}  // namespace qk::runtime::gtk::testing
