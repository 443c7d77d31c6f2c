// The X11 hook port on its own: what a hook procedure receives from real X key events.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "fake_keys.h"
#include "hook_port.h"
#include "keylock/virtual_keys.h"

namespace qk::keylock {
namespace {

using namespace std::chrono_literals;

// One hook call: the message comes from wparam and the virtual-key code from the KBDLLHOOKSTRUCT
// in lparam.
struct Event {
    std::uint32_t message;
    std::uint32_t vk;
    bool operator==(const Event&) const = default;
};

// gtest uses this PrintTo in failure messages, so both fields print in hex.
void PrintTo(const Event& e, std::ostream* out) { *out << std::hex << "{0x" << e.message << ", 0x" << e.vk << "}"; }

// These are globals because record_event is a plain function with no context; the hook thread and
// the test thread share them under events_mutex.
std::mutex events_mutex;
std::condition_variable event_arrived;
std::vector<Event> events;

std::intptr_t record_event(int, std::uintptr_t wparam, std::intptr_t lparam) {
    std::lock_guard lock(events_mutex);
    events.push_back({static_cast<std::uint32_t>(wparam), reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam)->vkCode});
    event_arrived.notify_all();
    return 1;
}

// Waits at most 5 s for `last`, then takes everything so far even if it never came, and the test's
// comparison fails.
std::vector<Event> take_until(const Event& last) {
    std::unique_lock lock(events_mutex);
    event_arrived.wait_for(lock, 5s, [&] { return !events.empty() && events.back() == last; });
    return std::exchange(events, {});
}

// A hook thread that records every message, as the engine's would receive it.
class RecordingHook : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display: run scripts/tiers/20-x11.sh";
        // The promise hands the hook thread's id back to SetUp, or 0 when installing the hook
        // failed; in that case the thread returns at once.
        std::promise<std::uint32_t> started;
        auto thread_id = started.get_future();
        thread_ = std::thread([&started] {
            port::HookHandle hook = port::set_windows_hook_ex(&record_event, port::get_module_handle());
            started.set_value(hook != nullptr ? port::get_current_thread_id() : 0);
            if (hook == nullptr) return;
            // get_message returns 0 once post_thread_quit reaches this thread; the loop body is
            // empty because record_event does the recording.
            while (port::get_message() != 0) {
            }
            port::unhook_windows_hook_ex(hook);
        });
        // Blocks until the hook is installed, so keys faked after SetUp are recorded.
        thread_id_ = thread_id.get();
        ASSERT_NE(thread_id_, 0u);
        // Clears events left over from an earlier test.
        std::lock_guard lock(events_mutex);
        events.clear();
    }
    void TearDown() override {
        // Not joinable when SetUp skipped before starting the thread, or when a test already
        // joined it.
        if (!thread_.joinable()) return;
        port::post_thread_quit(thread_id_);
        thread_.join();
    }

    std::thread thread_;
    std::uint32_t thread_id_ = 0;
};

// Short names for the message codes used in the expected sequences below.
constexpr std::uint32_t KD = WM_KEYDOWN, KU = WM_KEYUP, SKD = WM_SYSKEYDOWN, SKU = WM_SYSKEYUP;

TEST_F(RecordingHook, AHeldKeyRepeatsAsKeyDownsWithoutReleases) {
    ASSERT_TRUE(test::run({"xset", "r", "on"}));
    // A 200 ms delay and 25 repeats per second give about 12 repeats in the 0.7 s hold.
    ASSERT_TRUE(test::run({"xset", "r", "rate", "200", "25"}));
    ASSERT_TRUE(test::run({"xdotool", "keydown", "r", "sleep", "0.7", "keyup", "r"}));
    std::vector<Event> got = take_until({KU, 'R'});
    ASSERT_GE(got.size(), 5u) << "no auto-repeat seen";
    EXPECT_EQ(got.back(), (Event{KU, 'R'}));
    got.pop_back();
    for (const Event& e : got) EXPECT_EQ(e, (Event{KD, 'R'}));
}

TEST_F(RecordingHook, ModifiersGiveLeftAndRightCodesAndSystemMessages) {
    using test::tap;
    std::vector<std::pair<std::string, bool>> steps;
    // The expected list shows Alt_L+b, Alt_L alone and F10 as system messages, while the
    // right-hand Ctrl+Alt+u sequence and Escape come as plain key messages.
    for (auto part : {tap({"Alt_L"}, "b"), tap({"Control_R", "Alt_R"}, "u"), tap({}, "Alt_L"), tap({}, "F10"),
                      tap({}, "Escape")}) {
        steps.insert(steps.end(), part.begin(), part.end());
    }
    ASSERT_TRUE(test::fake_keys(steps));
    EXPECT_EQ(take_until({KU, VK_ESCAPE}), (std::vector<Event>{
                                               {SKD, VK_LMENU}, {SKD, 'B'}, {SKU, 'B'}, {KU, VK_LMENU},
                                               {KD, VK_RCONTROL}, {KD, VK_RMENU}, {KD, VK_U}, {KU, VK_U},
                                               {KU, VK_RMENU}, {KU, VK_RCONTROL},
                                               {SKD, VK_LMENU}, {SKU, VK_LMENU},
                                               {SKD, VK_F10}, {SKU, VK_F10},
                                               {KD, VK_ESCAPE}, {KU, VK_ESCAPE},
                                           }));
}

TEST_F(RecordingHook, QuitFromAnotherThreadEndsTheWait) {
    ASSERT_TRUE(port::post_thread_quit(thread_id_));
    // Joining here leaves thread_ unjoinable, so TearDown does not post a second quit.
    thread_.join();
    // An id this far from the hook thread's is expected to name no thread with a message queue, so
    // the post fails.
    EXPECT_FALSE(port::post_thread_quit(thread_id_ + 100000));
}

}  // namespace
}  // namespace qk::keylock
