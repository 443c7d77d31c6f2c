/*
 * Tests the headless runtime's command bridge, from a window's invoke to the program's dispatcher
 * or the built-in commands, ending in one outcome per call. Each test starts its own Headless
 * runtime, and the helpers turn invoke's future into a CommandOutcome. The tests cover dispatch
 * from any label, unknown names, replies from workers and dropped responders, the permission table
 * for built-ins, refusal of pages that are not local, and the window state that page support
 * commands record. A table then checks how read_page_message turns a page's text into one
 * CommandRequest or refuses it, and a last test sends very deep nesting.
 */
#include <gtest/gtest.h>

#include "runtime/bridge.hpp"
#include "runtime/headless.hpp"
#include "test_config.hpp"

namespace qk::runtime::headless {
namespace {

// Waits at most ten seconds, so a command that never settles fails the test with "timed out"
// instead of hanging it; get() is only called once the future is ready.
CommandOutcome call(Headless& h, std::string_view label, std::string name, Json args = Json::object()) {
    auto f = h.invoke(label, std::move(name), std::move(args));
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, nullptr, "timed out"};
    return f.get();
}

// Only the dispatcher differs from a default AppBuilder; the runtime is shared so tests can keep a
// raw pointer to it while it runs.
std::shared_ptr<Headless> with_dispatcher(Dispatcher d) {
    AppBuilder b;
    b.dispatcher = std::move(d);
    return Headless::start(std::move(b), testing::test_config());
}

TEST(Bridge, ProgramCommandsReachTheDispatcherFromEveryWindow) {
    std::vector<CommandRequest> seen;  // loop thread only
    // Returning false means the name is not handled and yields "not found"; returning true after
    // resolving marks it handled.
    auto h = with_dispatcher([&seen](CommandRequest r, Responder out) {
        if (r.name != "get_state") return false;
        seen.push_back(r);
        out.resolve(Json{{"phase", "idle"}});
        return true;
    });
    for (const char* label : {"main", "welcome", "island-3", "overlay-0"}) {
        auto o = call(*h, label, "get_state", Json{{"x", 1}});
        EXPECT_TRUE(o.ok) << label << ": " << o.error;
        EXPECT_EQ(o.reply, (Json{{"phase", "idle"}}));
    }
    // Safe to read here because every call above has already been answered; index 2 is the third
    // label in the loop.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].window_label, "island-3");
    EXPECT_EQ(seen[2].args, (Json{{"x", 1}}));
}

TEST(Bridge, UnknownNamesAreNotFound) {
    auto h = with_dispatcher([](CommandRequest, Responder) { return false; });
    // Names are matched exactly, so a capital letter and a trailing space miss, and the error
    // repeats the name as given, which is where the two spaces come from.
    auto o = call(*h, "main", "Get_state ");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "Command Get_state  not found");
    // A runtime started with no dispatcher at all still answers program names with "not found".
    auto none = Headless::start({}, testing::test_config());
    EXPECT_EQ(call(*none, "main", "unlock").error, "Command unlock not found");
}

TEST(Bridge, AsyncRepliesComeFromWorkers) {
    // Captured by reference because the dispatcher is built before the runtime exists; it is
    // assigned as soon as start returns.
    Headless* runtime = nullptr;  // set before the first command is sent
    auto h = with_dispatcher([&runtime](CommandRequest r, Responder out) {
        if (r.name == "refresh_system") {
            // Handed whole to a worker, which reads the arguments and answers.
            runtime->spawn([out, r] {
                out.resolve(Json{{"thorough", r.args.value("thorough", false)}, {"worker", true}});
            });
            return true;
        }
        // Claiming the call and then dropping the responder unanswered ends the call with "ended
        // without a reply" rather than leaving it pending.
        if (r.name == "install_helper") return true;  // forgets to answer
        return false;
    });
    runtime = h.get();
    auto o = call(*h, "main", "refresh_system", Json{{"thorough", true}});
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.reply, (Json{{"thorough", true}, {"worker", true}}));
    auto dropped = call(*h, "main", "install_helper");
    EXPECT_FALSE(dropped.ok);
    EXPECT_EQ(dropped.error, "Command install_helper ended without a reply");
}

TEST(Bridge, BuiltinCommandsFollowThePermissionTable) {
    auto h = Headless::start({}, testing::test_config());
    for (const char* label : {"main", "welcome", "island-7", "overlay-0"}) {
        // Allowed for exact labels and numbered families such as island-7 and overlay-0; near
        // misses like "islands", a bare "overlay" or "main2" are refused below.
        auto o = call(*h, label, "plugin:app|version");
        EXPECT_TRUE(o.ok) << label;
        EXPECT_EQ(o.reply, "1.1.0");
    }
    for (const char* label : {"islands", "overlay", "main2", "tray"}) {
        auto o = call(*h, label, "plugin:app|version");
        EXPECT_EQ(o.error, "Command plugin:app|version not allowed by ACL") << label;
    }
    // Keys missing from the table, including an unknown plugin and a bare "plugin:", are refused
    // by the ACL rather than reported as not found.
    for (const char* key : {"plugin:window|close", "plugin:window|set_title", "plugin:window|set_size",
                            "plugin:nothing|at_all", "plugin:"})
        EXPECT_EQ(call(*h, "main", key).error, std::string("Command ") + key + " not allowed by ACL");
    // This key passes the ACL but has no handler in the headless runtime, so it gets a different
    // error.
    EXPECT_EQ(call(*h, "main", "plugin:menu|new").error, "Command plugin:menu|new is not available in this runtime");
}

TEST(Bridge, RemotePagesAreRefusedEverything) {
    bool reached = false;
    auto h = with_dispatcher([&reached](CommandRequest, Responder out) {
        reached = true;
        out.resolve(nullptr);
        return true;
    });
    // The fourth argument false marks the page as not local, which refuses both program and
    // built-in commands before the dispatcher is reached.
    auto f = h->invoke("main", "get_state", Json::object(), false);
    EXPECT_EQ(f.get().error, "Command get_state not allowed by ACL");
    EXPECT_EQ(h->invoke("main", "plugin:app|version", Json::object(), false).get().error,
              "Command plugin:app|version not allowed by ACL");
    // Drains queued work first, so a dispatch that slipped through would have set reached before
    // the check.
    h->drain();
    EXPECT_FALSE(reached);
}

TEST(Bridge, PageSupportCommandsAreRecorded) {
    auto h = Headless::start({}, testing::test_config());
    WindowBuilder b;
    b.label = "welcome";
    b.resizable = false;
    b.maximizable = false;
    // A window that can neither be resized nor maximized, so the toggle below must leave it as it
    // is.
    ASSERT_TRUE(h->app().build_window(b).ok());

    // The reply is the listener's id, which unlisten takes back as "eventId"; listeners holds
    // pairs whose first element is the event name.
    auto id = call(*h, "welcome", "plugin:event|listen", Json{{"event", "lock-state"}, {"handler", 7}});
    ASSERT_TRUE(id.ok) << id.error;
    ASSERT_EQ(h->window("welcome")->listeners.size(), 1u);
    EXPECT_EQ(h->window("welcome")->listeners[0].first, "lock-state");
    EXPECT_TRUE(call(*h, "welcome", "plugin:event|unlisten", Json{{"event", "lock-state"}, {"eventId", id.reply}}).ok);
    EXPECT_TRUE(h->window("welcome")->listeners.empty());
    // A listen without an "event" field fails.
    EXPECT_FALSE(call(*h, "welcome", "plugin:event|listen", Json{{"handler", 7}}).ok);

    EXPECT_TRUE(call(*h, "welcome", "plugin:window|start_dragging").ok);
    EXPECT_EQ(h->window("welcome")->drag_starts, 1);
    EXPECT_TRUE(call(*h, "welcome", "plugin:window|internal_toggle_maximize").ok);
    EXPECT_FALSE(h->window("welcome")->maximized) << "a window that cannot be resized stays as it is";

    // The headless runtime answers these with fixed values: visible, a light theme and one monitor
    // whose work area is 1920 by 1040.
    EXPECT_EQ(call(*h, "welcome", "plugin:window|is_visible").reply, true);
    EXPECT_EQ(call(*h, "welcome", "plugin:window|theme").reply, "light");
    auto monitors = call(*h, "welcome", "plugin:window|available_monitors");
    ASSERT_TRUE(monitors.ok);
    EXPECT_EQ(monitors.reply[0]["workArea"]["size"], (Json{{"width", 1920}, {"height", 1040}}));
}

// ---- reading a page's message -------------------------------------------------------

struct MessageCase {
    const char* name;
    std::string text;
    std::optional<CommandRequest> want;  // none: "malformed command message"
};

// Makes gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

// Matches read_page_message called with label "island-0" and false, so local_origin is always
// false here.
CommandRequest request(std::string name, Json args, bool bytes = false) {
    return CommandRequest{"island-0", std::move(name), std::move(args), bytes, false};
}

class PageMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(PageMessage, IsReadAsOneRequestOrRefused) {
    const MessageCase& c = GetParam();
    const std::optional<CommandRequest> read = read_page_message(c.text, "island-0", false);
    ASSERT_EQ(read.has_value(), c.want.has_value());
    if (!read) return;
    EXPECT_EQ(read->window_label, c.want->window_label);
    EXPECT_EQ(read->name, c.want->name);
    EXPECT_EQ(read->args, c.want->args);
    EXPECT_EQ(read->bytes_payload, c.want->bytes_payload);
    EXPECT_EQ(read->local_origin, c.want->local_origin);
}

// In "Bytes" only 0 and 255 survive; 256, -1, 1.5 and "7" each become 0, bytes_payload is set and
// the binary replaces the arguments. A "bytes" that is not an array is ignored and the arguments
// are kept.
INSTANTIATE_TEST_SUITE_P(
    Table, PageMessage,
    ::testing::Values(
        MessageCase{"WithArguments", R"({"cmd":"start_lock","args":{"durationSecs":60}})",
                    request("start_lock", Json{{"durationSecs", 60}})},
        MessageCase{"WithoutArgumentsAnEmptyObject", R"({"cmd":"get_state"})", request("get_state", Json::object())},
        MessageCase{"ArgumentsOfAnyShapeKept", R"({"cmd":"x","args":[1,null]})", request("x", Json::array({1, nullptr}))},
        MessageCase{"Bytes", R"({"cmd":"x","bytes":[0,255,256,-1,1.5,"7"],"args":{"a":1}})",
                    request("x", Json::binary({0, 255, 0, 0, 0, 0}), true)},
        MessageCase{"BytesThatAreNoArrayLeaveTheArguments", R"({"cmd":"x","bytes":"abc","args":{"a":1}})",
                    request("x", Json{{"a", 1}})},
        MessageCase{"NotJson", "{\"cmd\":", std::nullopt},
        MessageCase{"Empty", "", std::nullopt},
        MessageCase{"NotAnObject", R"(["get_state"])", std::nullopt},
        MessageCase{"NoName", R"({"args":{}})", std::nullopt},
        MessageCase{"NameNotAText", R"({"cmd":7})", std::nullopt},
        MessageCase{"TextAfterTheObject", R"({"cmd":"x"} {})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A page may post arguments nested as deep as its message is long: they are taken over,
// never copied level by level, which for a few hundred kilobytes of brackets would run
// out of stack and end the program.
TEST(PageMessageDepth, DeeplyNestedArgumentsAreTakenOverWhole) {
    constexpr std::size_t kDepth = 100'000;
    // A hundred thousand opening brackets followed by as many closing ones, about two hundred
    // kilobytes of text.
    const std::string text = R"({"cmd":"get_state","args":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
    const std::optional<CommandRequest> read = read_page_message(text, "main", true);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->name, "get_state");
    std::size_t depth = 0;
    // Follows the first element of each level; the innermost array is empty, so it is counted and
    // the loop stops, giving exactly kDepth.
    for (const Json* level = &read->args; level->is_array(); level = &level->front()) {
        ++depth;
        if (level->empty()) break;
    }
    EXPECT_EQ(depth, kDepth);
}

}  // namespace
}  // namespace qk::runtime::headless
