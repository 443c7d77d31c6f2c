// The hook procedure as the hook thread runs it: events injected through the sim port.

#include <gtest/gtest.h>

#include "keylock/hook_thread.h"
#include "keylock/sim_port.h"
#include "keylock/virtual_keys.h"
#include "recorder.h"

namespace qk::keylock {
namespace {

using test::chord;
using test::key;

// One injected hook call: the window message and the virtual-key code, as handed to sim::inject.
struct Event {
    std::uint32_t message;
    std::uint32_t vk;
};

constexpr Event down(std::uint32_t vk) { return {WM_KEYDOWN, vk}; }
constexpr Event up(std::uint32_t vk) { return {WM_KEYUP, vk}; }
// The sys_ forms give the system key messages; the cases below mix both kinds to show the hook
// treats them alike.
constexpr Event sys_down(std::uint32_t vk) { return {WM_SYSKEYDOWN, vk}; }
constexpr Event sys_up(std::uint32_t vk) { return {WM_SYSKEYUP, vk}; }

class HookProc : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        // The handle is kept in the fixture, so the hook stays installed for the whole test and is
        // removed when the fixture is destroyed.
        auto started = start_hook({"ignored-device"}, recorder.callback());
        ASSERT_TRUE(started.ok()) << keylock_error_text(started.error());
        handle.emplace(std::move(started).value());
    }

    // Every event is swallowed; the reports are what the callback saw.
    std::vector<KeyReport> run(const std::vector<Event>& events) {
        for (const Event& e : events) {
            // An answer of 1 means the hook swallowed the event; comparing optionals also fails
            // the check when no hook answered at all.
            EXPECT_EQ(sim::inject(e.message, e.vk), std::optional<std::intptr_t>(1))
                << "message " << e.message << " vk " << e.vk;
        }
        return recorder.taken();
    }

    test::Recorder recorder;
    std::optional<KeylockHandle> handle;
};

TEST_F(HookProc, UnlockChordWithEitherHandsInAnyOrder) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::vector<KeyReport> reports;
    };
    // Each case lists its events and the exact reports: the chord takes the place of U's key
    // report, comes again on each auto-repeat, and a Ctrl or Alt released before U turns U back
    // into a plain key.
    const Case cases[] = {
        {"left ctrl, left alt", {down(VK_LCONTROL), sys_down(VK_LMENU), down(VK_U)}, {chord()}},
        {"right ctrl, right alt", {down(VK_RCONTROL), down(VK_RMENU), down(VK_U)}, {chord()}},
        {"generic codes", {down(VK_CONTROL), down(VK_MENU), down(VK_U)}, {chord()}},
        {"alt first", {sys_down(VK_LMENU), down(VK_RCONTROL), down(VK_U)}, {chord()}},
        {"auto-repeat of U", {down(VK_LCONTROL), down(VK_LMENU), down(VK_U), down(VK_U), down(VK_U)},
         {chord(), chord(), chord()}},
        {"U after the chord's keys let go",
         {down(VK_LCONTROL), down(VK_LMENU), down(VK_U), up(VK_U), up(VK_LMENU), up(VK_LCONTROL), down(VK_U)},
         {chord(), key("U")}},
        {"U alone", {down(VK_U)}, {key("U")}},
        {"alt released before U", {down(VK_LCONTROL), sys_down(VK_LMENU), sys_up(VK_LMENU), down(VK_U)}, {key("U")}},
        {"ctrl released before U", {down(VK_LCONTROL), down(VK_LMENU), up(VK_LCONTROL), sys_down(VK_U)}, {key("U")}},
        {"ctrl only", {down(VK_RCONTROL), down(VK_U)}, {key("U")}},
        {"alt only, system key-down", {sys_down(VK_RMENU), sys_down(VK_U)}, {key("U")}},
    };
    for (const Case& c : cases) {
        // The cleanup run below takes its own reports and discards them, so each comparison sees
        // only its own case.
        EXPECT_EQ(run(c.events), c.reports) << c.name;
        // Let go of everything so the next case starts clean.
        run({up(VK_CONTROL), up(VK_MENU)});
    }
}

TEST_F(HookProc, OnlyKeyDownsOfOrdinaryKeysAreReported) {
    // Presses and releases of Ctrl and Alt, on either side and as generic codes, produce no
    // reports.
    EXPECT_EQ(run({down(VK_LCONTROL), up(VK_LCONTROL), down(VK_RCONTROL), sys_up(VK_RCONTROL), down(VK_CONTROL),
                   up(VK_CONTROL), sys_down(VK_LMENU), sys_up(VK_LMENU), down(VK_RMENU), up(VK_RMENU)}),
              std::vector<KeyReport>{});
    // Key-ups of every kind, and a message that is neither a key-down nor a key-up, are swallowed
    // without a report.
    EXPECT_EQ(run({up('A'), sys_up('A'), up(VK_U), up(VK_RETURN), {0x0200, 'A'}}), std::vector<KeyReport>{});
    // A letter with Alt held and F10 arrive as system key-downs and count like any key-down.
    EXPECT_EQ(run({down('A'), sys_down(VK_LMENU), sys_down('B'), sys_up('B'), sys_up(VK_LMENU), sys_down(VK_F10),
                   down(VK_BACK), down(VK_RETURN), down(VK_SPACE), down(0x61)}),
              (std::vector<KeyReport>{key("A"), key("B"), key("\u00B7"), key("\u232B"), key("\u23CE"), key("space"),
                                      key("\u00B7")}));
}

TEST_F(HookProc, EventsNotMeantForTheHookArePassedOn) {
    // The third argument is the hook code. Values other than HC_ACTION, here 3 and -1, go to the
    // next hook, which inject shows as 0 and next_hook_calls counts.
    EXPECT_EQ(sim::inject(WM_KEYDOWN, 'A', 3), std::optional<std::intptr_t>(0));
    EXPECT_EQ(sim::inject(WM_KEYDOWN, 'A', -1), std::optional<std::intptr_t>(0));
    EXPECT_EQ(sim::next_hook_calls(), 2);
    EXPECT_EQ(recorder.taken(), std::vector<KeyReport>{});
}

TEST_F(HookProc, AnEmptySlotSwallowsWithoutReporting) {
    {
        // An empty slot, and then a slot holding an empty std::function, must still swallow every
        // key, report nothing and call no next hook.
        std::lock_guard lock(KEY_CALLBACK.mutex);
        KEY_CALLBACK.callback.reset();
    }
    EXPECT_EQ(run({down('A'), down(VK_LCONTROL), down(VK_LMENU), down(VK_U)}), std::vector<KeyReport>{});
    {
        std::lock_guard lock(KEY_CALLBACK.mutex);
        KEY_CALLBACK.callback = make_key_callback(std::function<void(KeyReport)>());
    }
    EXPECT_EQ(run({down('A')}), std::vector<KeyReport>{});
    EXPECT_EQ(sim::next_hook_calls(), 0);
}

TEST_F(HookProc, ModifiersHeldBeforeTheStartCountFromTheirNextKeyDown) {
    // Ctrl and Alt were down before the lock: only their next key-downs are known.
    EXPECT_EQ(run({down(VK_U)}), std::vector<KeyReport>{key("U")});
    // The hook knows modifier state only from the key-downs it sees. U alone is therefore a plain
    // key, and the chord is recognized once Ctrl and Alt are pressed again.
    EXPECT_EQ(run({down(VK_LCONTROL), sys_down(VK_LMENU), down(VK_U)}), std::vector<KeyReport>{chord()});
}

TEST_F(HookProc, AFailedWaitForAMessageKeepsTheLoopGoing) {
    // A failed wait for a message must not end the hook thread: the hook stays installed and keys
    // are still reported.
    sim::fail_next_get_message();
    EXPECT_EQ(run({down('Q')}), std::vector<KeyReport>{key("Q")});
    EXPECT_EQ(sim::installed_hooks(), 1);
}

using HookProcDeathTest = HookProc;

// Calls the hook procedure directly on the test thread with a callback that throws, so the
// exception is raised inside keyboard_hook_proc.
void press_a_with_a_throwing_callback() {
    {
        std::lock_guard lock(KEY_CALLBACK.mutex);
        KEY_CALLBACK.callback = make_key_callback([](KeyReport) { throw std::runtime_error("callback failed"); });
    }
    // Only vkCode is set, to 'A'; every other field is zero. The record's address goes in as the
    // lParam.
    KBDLLHOOKSTRUCT record{'A', 0, 0, 0, 0};
    keyboard_hook_proc(HC_ACTION, WM_KEYDOWN, reinterpret_cast<std::intptr_t>(&record));
}

TEST_F(HookProcDeathTest, AnExceptionFromTheCallbackEndsTheProcess) {
    // The threadsafe style re-runs the test binary for the death test, which matters because the
    // fixture has already started the hook thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An empty pattern accepts any output: only the abnormal end of the process is checked.
    EXPECT_DEATH(press_a_with_a_throwing_callback(), "");
}

}  // namespace
}  // namespace qk::keylock
