// The bridge as a page uses it: invoke with its one outcome per call, the built-in
// commands behind the permission table, and events reaching only the listeners of the
// windows they are sent to.

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace qk::runtime::gtk::testing {
namespace {

// Runs `call` (an expression giving a promise) in the page and reports its outcome.
Json outcome_of(const std::string& label, const std::string& call) {
    auto r = runtime().evaluate(label, "try { return { ok: true, value: await (" + call +
                                           ") }; } catch (e) { return { ok: false, error: e, type: typeof e }; }");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
}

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
    auto seen = runtime().evaluate("main", "return window.__runtimeAtPageStart;");
    ASSERT_TRUE(seen.ok()) << seen.error();
    EXPECT_EQ(*seen, "object");
    auto methods = runtime().evaluate("main", "return Object.keys(window.__QK_RUNTIME__).sort();");
    EXPECT_EQ(*methods, (Json{"invoke", "listen", "version"}));
}

TEST_F(Bridge, InvokeRepliesAndRejects) {
    struct Case {
        const char* call;
        Json expected;
    };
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
    EXPECT_EQ(r, (Json{{"ok", true},
                       {"value", {{{"ms", 150}, {"v", worker}}, {{"ms", 10}, {"v", worker}}, {{"ms", 80}, {"v", worker}}}}}));
}

TEST_F(Bridge, EveryCallGetsExactlyOneOutcome) {
    // A command that answers twice, from two threads: the page sees the first answer only,
    // and the next call is unaffected.
    set_extra_commands([](CommandRequest r, Responder out) {
        if (r.name != "twice") return false;
        out.resolve("first");
        runtime().spawn([out] { out.reject("second"); });
        return true;
    });
    auto r = outcome_of("main",
                        "(async () => { const a = await __QK_RUNTIME__.invoke('twice', {});"
                        " await new Promise((ok) => setTimeout(ok, 100));"
                        " const b = await __QK_RUNTIME__.invoke('echo', { n: 2 }); return [a, b]; })()");
    EXPECT_EQ(r, (Json{{"ok", true}, {"value", {"first", {{"n", 2}}}}}));
}

TEST_F(Bridge, AWindowOutsideTheGrantsIsRefusedBuiltIns) {
    WindowBuilder b;
    b.label = "islands";  // matches no pattern
    b.inner_size = {200, 100};
    ASSERT_TRUE(open_window(b).ok());
    EXPECT_EQ(outcome_of("islands", "__QK_RUNTIME__.version()"),
              (Json{{"ok", false}, {"error", "Command plugin:app|version not allowed by ACL"}, {"type", "string"}}));
    EXPECT_EQ(outcome_of("islands", "__QK_RUNTIME__.listen('x', () => {})"),
              (Json{{"ok", false}, {"error", "Command plugin:event|listen not allowed by ACL"}, {"type", "string"}}));
    // The program's own commands need no grant.
    EXPECT_EQ(outcome_of("islands", "__QK_RUNTIME__.invoke('echo', { x: 1 })"),
              (Json{{"ok", true}, {"value", {{"x", 1}}}}));
}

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
        return r.ok() ? *r : Json(r.error());
    }
};

TEST_F(Events, EmitToReachesOnlyTheTarget) {
    ASSERT_TRUE(runtime().emit_to("island-0", "ping", Json{{"n", 1}}).ok());
    ASSERT_TRUE(runtime().emit("ping", "all").ok());
    Json both = Json::array({{{"event", "ping"}, {"payload", {{"n", 1}}}}, {{"event", "ping"}, {"payload", "all"}}});
    Json all = Json::array({{{"event", "ping"}, {"payload", "all"}}});
    ASSERT_TRUE(eventually([&] { return received("overlay-1").size() == 1 && received("main").size() == 1; }));
    ASSERT_TRUE(eventually([&] { return received("island-0").size() == 2; }));
    EXPECT_EQ(received("island-0"), both);
    EXPECT_EQ(received("main"), all);
    EXPECT_EQ(received("overlay-1"), all);
}

TEST_F(Events, EventsFromWorkersKeepTheirOrderAndNullPayloads) {
    ASSERT_TRUE(app().block_on([] {
                         for (int i = 0; i < 20; ++i) (void)runtime().emit_to("main", "ping", i);
                         (void)runtime().emit_to("main", "ping", nullptr);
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
    ASSERT_TRUE(eventually([&] { return received("island-0").size() == 1; }));
    ASSERT_TRUE(runtime().evaluate("main", "return await __QK_RUNTIME__.invoke('echo', {});").ok());
    EXPECT_EQ(received("main"), Json::array());
}

TEST_F(Events, AReloadedPageKeepsNoListenerOfTheOldPage) {
    ASSERT_TRUE(runtime().evaluate("main", "window.__old = true; location.reload(); return true;").ok());
    ASSERT_TRUE(eventually([&] {
        auto r = runtime().evaluate("main", "return window.__old === undefined && window.__received !== undefined;");
        return r.ok() && *r == true;
    }));
    ASSERT_TRUE(runtime().emit("ping", 1).ok());
    ASSERT_TRUE(eventually([&] { return received("island-0").size() == 1; }));
    ASSERT_TRUE(runtime().evaluate("main", "return await __QK_RUNTIME__.invoke('echo', {});").ok());
    EXPECT_EQ(received("main"), Json::array());
}

}  // namespace
}  // namespace qk::runtime::gtk::testing
