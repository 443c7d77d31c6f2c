// Starting and stopping the hook thread, on the sim port.

#include <pthread.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "hook_port.h"
#include "keylock/hook_thread.h"
#include "keylock/sim_port.h"
#include "keylock/wait_clock.h"
#include "keylock/virtual_keys.h"
#include "recorder.h"

namespace qk::keylock {
namespace {

using namespace std::chrono_literals;
using test::chord;
using test::key;

// Copies the callback slot under its mutex, so the test reads it without racing the hook thread; a
// null result means the slot is empty.
KeyCallback stored_callback() {
    std::lock_guard lock(KEY_CALLBACK.mutex);
    return KEY_CALLBACK.callback;
}

class StartStop : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    test::Recorder recorder;
};

TEST_F(StartStop, DroppingTheHandleRemovesTheHookAndEmptiesTheSlot) {
    {
        auto started = start_hook({}, recorder.callback());
        ASSERT_TRUE(started.ok()) << keylock_error_text(started.error());
        EXPECT_EQ(sim::installed_hooks(), 1);
        EXPECT_NE(stored_callback(), nullptr);
        // While the handle lives, the hook swallows K and reports it.
        EXPECT_EQ(sim::inject(WM_KEYDOWN, 'K'), std::optional<std::intptr_t>(1));
    }
    // Joined before the drop returned: nothing left to wait for.
    EXPECT_EQ(sim::installed_hooks(), 0);
    EXPECT_EQ(sim::threads_ended(), 1);
    EXPECT_EQ(stored_callback(), nullptr);
    // With the hook removed, no hook answers the injected key.
    EXPECT_EQ(sim::inject(WM_KEYDOWN, 'K'), std::nullopt);
    // The report made before the drop is still held by the recorder.
    EXPECT_EQ(recorder.taken(), std::vector<KeyReport>{key("K")});
}

TEST_F(StartStop, TheCallbackRunsOnTheNamedHookThread) {
    std::string thread_name;
    auto started = start_hook({}, make_key_callback([&](KeyReport) {
        char name[32] = {};
        // pthread_getname_np reads the name of the calling thread, which here is the thread
        // running the callback.
        pthread_getname_np(pthread_self(), name, sizeof name);
        thread_name = name;
    }));
    ASSERT_TRUE(started.ok());
    sim::inject(WM_KEYDOWN, 'A');
    // The callback ran before inject returned, so thread_name is already set.
    EXPECT_EQ(thread_name, "keylock-hook");
}

TEST_F(StartStop, AFailedStartJoinsEmptiesTheSlotAndReturnsTheErrorUnchanged) {
    const std::string module_text = "The specified module could not be found. (0x8007007E)";
    const std::string install_text = "Access is denied. (0x80070005)";
    // Both failure points are tried, the module handle and the hook install. Each error text must
    // come back as Other unchanged, after one thread was started and ended and with the slot
    // emptied.
    for (bool module_fails : {true, false}) {
        sim::reset();
        if (module_fails) {
            sim::fail_module_handle(module_text);
        } else {
            sim::fail_install(install_text);
        }
        auto started = start_hook({}, recorder.callback());
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error(), KeylockError{KeylockError::Other{module_fails ? module_text : install_text}});
        EXPECT_EQ(sim::threads_started(), 1);
        EXPECT_EQ(sim::threads_ended(), 1);
        EXPECT_EQ(sim::installed_hooks(), 0);
        EXPECT_EQ(stored_callback(), nullptr);
    }
}

TEST_F(StartStop, AHookThatDoesNotReportInTimeIsLeftAndGivesTheKeyboardBackLate) {
    auto clock = std::make_shared<VirtualWaitClock>();
    // The override makes start_hook wait on the virtual clock, so time moves only when the test
    // advances it.
    WaitClockOverride use(clock);
    // hold_install keeps the hook from being installed until release_install, so the start has to
    // time out.
    sim::hold_install();
    KeyCallback callback = recorder.callback();
    const auto before = clock->now();
    std::optional<base::Result<KeylockHandle, KeylockError>> started;
    WaitClock::TimePoint returned_at;
    // start_hook runs on its own thread because it blocks in its wait until the test advances the
    // clock.
    std::thread starter([&] {
        started.emplace(start_hook({}, callback));
        returned_at = clock->now();
    });
    // The start gives its hook thread exactly 3 s.
    ASSERT_TRUE(clock->wait_for_waiters(1));
    EXPECT_EQ(clock->next_deadline(), before + 3s);
    // One millisecond short of the deadline, the wait must still be pending.
    clock->advance(3s - 1ms);
    EXPECT_EQ(clock->next_deadline(), before + 3s) << "still waiting just before the 3 s are over";
    clock->advance(1ms);
    starter.join();
    const auto waited = returned_at - before;
    ASSERT_TRUE(started.has_value());
    ASSERT_FALSE(started->ok());
    EXPECT_EQ(keylock_error_text(started->error()), "the keyboard hook did not start in time");
    // Together with the next check, the start returned exactly at the deadline and not later,
    // since the virtual clock moved only by the two advances.
    EXPECT_GE(waited, 3s);
    EXPECT_EQ(waited, 3s);
    // The timed-out start leaves the callback in the slot.
    EXPECT_EQ(stored_callback(), callback);

    // The late thread installs its hook, finds nobody waiting and removes it again.
    sim::release_install();
    EXPECT_TRUE(sim::wait_for(0, 1, 5s));
}

// A report that comes within the 3 s ends the wait at once.
TEST_F(StartStop, AReportWithinTheStartWaitEndsItAtOnce) {
    auto clock = std::make_shared<VirtualWaitClock>();
    WaitClockOverride use(clock);
    sim::hold_install();
    std::optional<base::Result<KeylockHandle, KeylockError>> started;
    std::thread starter([&] { started.emplace(start_hook({}, recorder.callback())); });
    ASSERT_TRUE(clock->wait_for_waiters(1));
    // 2999 ms is still inside the 3 s, so the release that follows comes before the deadline.
    clock->advance(2999ms);
    sim::release_install();
    starter.join();
    ASSERT_TRUE(started.has_value());
    ASSERT_TRUE(started->ok()) << keylock_error_text(started->error());
    EXPECT_EQ(sim::installed_hooks(), 1);
    // Resetting the optional drops the handle, which removes the hook.
    started.reset();
    EXPECT_EQ(sim::installed_hooks(), 0);
}

TEST_F(StartStop, StoppingFromTheHookThreadItselfDoesNotWaitForItself) {
    std::optional<KeylockHandle> handle;
    auto started = start_hook({}, make_key_callback([&](KeyReport report) {
        // On the chord the callback drops the handle itself, so the stop runs on the hook thread
        // and must not wait for that same thread.
        if (report == chord()) handle.reset();
    }));
    ASSERT_TRUE(started.ok());
    handle.emplace(std::move(started).value());

    EXPECT_EQ(sim::inject(WM_KEYDOWN, VK_LCONTROL), std::optional<std::intptr_t>(1));
    EXPECT_EQ(sim::inject(WM_SYSKEYDOWN, VK_LMENU), std::optional<std::intptr_t>(1));
    EXPECT_EQ(sim::inject(WM_KEYDOWN, VK_U), std::optional<std::intptr_t>(1));
    // The drop happened inside the third key's callback, before inject returned.
    EXPECT_FALSE(handle.has_value());
    EXPECT_EQ(stored_callback(), nullptr);
    EXPECT_TRUE(sim::wait_for(0, 1, 5s));
}

TEST_F(StartStop, StartingAgainInstallsAFreshHookWithResetFlags) {
    std::uint32_t first_thread = 0;
    {
        auto started = start_hook({}, recorder.callback());
        ASSERT_TRUE(started.ok());
        first_thread = started.value().hook_thread_id();
        sim::inject(WM_KEYDOWN, VK_RCONTROL);
        // Ctrl and Alt are left held when the first hook is dropped.
        sim::inject(WM_SYSKEYDOWN, VK_RMENU);
    }
    auto started = start_hook({}, recorder.callback());
    ASSERT_TRUE(started.ok());
    // A new thread runs the new hook.
    EXPECT_NE(started.value().hook_thread_id(), first_thread);
    EXPECT_EQ(sim::installed_hooks(), 1);
    // U right after the restart is a plain key: the held flags of the first hook did not carry
    // over, so the chord needs Ctrl and Alt pressed again.
    sim::inject(WM_KEYDOWN, VK_U);
    sim::inject(WM_KEYDOWN, VK_LCONTROL);
    sim::inject(WM_KEYDOWN, VK_LMENU);
    sim::inject(WM_KEYDOWN, VK_U);
    EXPECT_EQ(recorder.taken(), (std::vector<KeyReport>{key("U"), chord()}));
}

// A cancelled session's handle that arrives late is dropped after a newer lock started:
// the newer lock must keep its callback, its keys still counted and its chord still heard.
TEST_F(StartStop, DroppingAnOlderHandleLeavesTheNewerLocksCallback) {
    test::Recorder older;
    auto first = start_hook({}, older.callback());
    ASSERT_TRUE(first.ok());
    std::optional<KeylockHandle> a(std::move(first).value());
    auto second = start_hook({}, recorder.callback());
    ASSERT_TRUE(second.ok());
    KeylockHandle b = std::move(second).value();

    // Dropping the older handle after the newer start must leave the newer hook installed and the
    // slot filled.
    a.reset();
    EXPECT_EQ(sim::installed_hooks(), 1);
    EXPECT_NE(stored_callback(), nullptr);
    sim::inject(WM_KEYDOWN, 'B');
    sim::inject(WM_KEYDOWN, VK_LCONTROL);
    sim::inject(WM_SYSKEYDOWN, VK_LMENU);
    sim::inject(WM_KEYDOWN, VK_U);
    EXPECT_EQ(recorder.taken(), (std::vector<KeyReport>{key("B"), chord()}));
    // The older recorder gets nothing, so the slot holds the newer callback and not the older one.
    EXPECT_EQ(older.taken(), std::vector<KeyReport>{});

    // The newer handle's own drop still empties the slot.
    { KeylockHandle dropped = std::move(b); }
    EXPECT_EQ(stored_callback(), nullptr);
}

TEST_F(StartStop, StoppingAHandleWhoseThreadHasEndedReturnsAtOnce) {
    auto started = start_hook({}, recorder.callback());
    ASSERT_TRUE(started.ok());
    KeylockHandle handle = std::move(started).value();
    // Ends the hook thread from outside by posting its quit, so the handle refers to a thread that
    // has already ended.
    ASSERT_TRUE(port::post_thread_quit(handle.hook_thread_id()));
    ASSERT_TRUE(sim::wait_for(0, 1, 5s));
    // The thread's own end leaves the slot filled; only the handle's drop empties it.
    EXPECT_NE(stored_callback(), nullptr);
    { KeylockHandle dropped = std::move(handle); }
    EXPECT_EQ(stored_callback(), nullptr);
}

TEST_F(StartStop, AMovedFromHandleStopsNothing) {
    auto started = start_hook({}, recorder.callback());
    ASSERT_TRUE(started.ok());
    std::optional<KeylockHandle> first(std::move(started).value());
    KeylockHandle second = std::move(*first);
    // Resetting the moved-from handle must leave the hook of the moved-to handle running.
    first.reset();
    EXPECT_EQ(sim::installed_hooks(), 1);
    EXPECT_EQ(sim::inject(WM_KEYDOWN, 'M'), std::optional<std::intptr_t>(1));
    EXPECT_EQ(recorder.taken(), std::vector<KeyReport>{key("M")});

}

}  // namespace
}  // namespace qk::keylock
