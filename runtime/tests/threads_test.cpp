// The thread rule: calls from other threads are carried out on the loop thread and
// waited for; the loop thread itself never waits for itself.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "runtime/headless.hpp"
#include "test_config.hpp"

namespace qk::runtime::headless {
namespace {

// Starts a runtime with an empty AppBuilder and the test configuration under default Options.
std::shared_ptr<Headless> start_plain() { return Headless::start(AppBuilder{}, testing::test_config()); }

// Holds the loop thread inside a task until `released` is ready; returns once the loop is
// held, false when the task could not be queued.
bool park_loop(App& app, std::shared_future<void> released) {
    std::promise<void> parked;
    std::future<void> held = parked.get_future();
    // The task signals parked before it blocks, so the caller learns the loop is inside it; parked
    // is touched only before the wait.
    if (!app.run_on_main_thread([released, &parked] {
            parked.set_value();
            released.wait();
        })) {
        return false;
    }
    // Returns only once the loop thread has entered the task.
    held.wait();
    return true;
}

TEST(Threads, WindowCallsFromWorkersRunOnTheLoopThread) {
    auto h = start_plain();
    App app = h->app();
    constexpr int kWorkers = 8;
    std::vector<std::future<bool>> done;
    for (int i = 0; i < kWorkers; ++i) {
        // The promise is held through a shared_ptr so both the spawned task and this loop can
        // reach it.
        auto p = std::make_shared<std::promise<bool>>();
        done.push_back(p->get_future());
        ASSERT_TRUE(app.spawn([app, i, p] {
            WindowBuilder b;
            b.label = "island-" + std::to_string(i);
            auto w = app.build_window(b);
            // Each worker builds its own island-i window and moves it to logical (10·i, 8). It
            // then reads visibility, which is true for a plain builder, emits and queries
            // monitors, all from a spawned thread.
            bool ok = w.ok() && w->set_position(LogicalPosition{10.0 * i, 8}).ok() && w->is_visible().value_or(false) &&
                      app.emit("lock-state", Json{{"i", i}}).ok() && app.monitors().ok();
            p->set_value(ok);
        }));
    }
    for (auto& f : done) EXPECT_TRUE(f.get());
    EXPECT_EQ(app.window_labels().size(), static_cast<size_t>(kWorkers));
    // Every recorded call except emit ran on the loop thread; emit ran on the worker that called
    // it.
    for (const auto& c : h->calls()) {
        if (c.op == Op::emit) EXPECT_FALSE(c.on_loop_thread) << "emission does not wait for the loop";
        else EXPECT_TRUE(c.on_loop_thread) << op_name(c.op) << " ran off the loop thread";
    }
    // One emission per worker.
    EXPECT_EQ(h->emissions().size(), static_cast<size_t>(kWorkers));
}

// A test holding the loop can tell when another thread's call waits behind it.
TEST(Threads, TheLoopBacklogShowsCallsWaitingBehindABusyLoop) {
    auto h = start_plain();
    App app = h->app();
    std::promise<void> release;
    ASSERT_TRUE(park_loop(app, release.get_future().share()));
    // With a zero timeout and nothing queued, the wait gives up at once.
    EXPECT_FALSE(h->wait_for_loop_backlog(1, std::chrono::milliseconds(0))) << "nothing asked of the loop yet";

    // Called off the loop, window_labels queues behind the parked task and blocks.
    auto listed = std::async(std::launch::async, [app] { return app.window_labels().size(); });
    // The queued call counts as one backlog item.
    ASSERT_TRUE(h->wait_for_loop_backlog(1));
    EXPECT_EQ(listed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release.set_value();
    // Once released, the loop answers; no windows were built, so the count is 0.
    EXPECT_EQ(listed.get(), 0u);

    h->shutdown();
    EXPECT_FALSE(h->wait_for_loop_backlog(1)) << "an ended loop has no backlog to wait for";
}

TEST(Threads, EmissionAndClosingDoNotWaitForABusyLoop) {
    auto h = start_plain();
    App app = h->app();
    WindowBuilder b;
    b.label = "overlay-0";
    ASSERT_TRUE(app.build_window(b).ok());

    // Park the loop; the calls below must return while it is still parked.
    std::promise<void> release;
    ASSERT_TRUE(park_loop(app, release.get_future().share()));
    // Includes monitors(), which waits for the loop, so this call stays pending while the loop is
    // parked.
    auto returned = std::async(std::launch::async, [app] {
        return app.emit("lock-state", Json::object()).ok() &&
               app.emit_to("main", "panel-open", nullptr).ok() &&
               app.monitors().ok();
    });
    // The monitor query waits for the loop, so only emission and closing are timed here.
    auto quick = std::async(std::launch::async, [app] {
        return app.emit("key-swallowed", Json{{"label", "A"}}).ok() &&
               app.emit_to("overlay-0", "lock-state", Json::object()).ok() &&
               Window(app, "overlay-0").close().ok();
    });
    // quick must finish within 5 seconds while the loop is still parked.
    ASSERT_EQ(quick.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "emission or closing waited for the loop";
    EXPECT_TRUE(quick.get());
    // After 50 ms the window query is expected to still be held behind the parked loop.
    EXPECT_EQ(returned.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "a window query did not wait for the loop";
    release.set_value();
    EXPECT_TRUE(returned.get());
    // drain lets the loop carry out the close queued earlier; only then is the window gone.
    h->drain();
    EXPECT_FALSE(app.get_window("overlay-0").has_value());
}

TEST(Threads, TrayChangesFromAWorkerRunOnTheLoopThread) {
    auto h = start_plain();
    App app = h->app();
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    ASSERT_TRUE(app.spawn([app, done] {
        TrayBuilder tray;
        tray.id = "main";
        tray.icon = Image{std::vector<std::uint8_t>(4 * 4 * 4, 0xff), 4, 4};
        tray.tooltip = "first";
        bool ok = app.build_tray(std::move(tray)).ok();
        // tray_by_id is not among the operations counted below.
        auto icon = app.tray_by_id("main");
        ok = ok && icon && icon->set_tooltip("second").ok() &&
             icon->set_icon(Image{std::vector<std::uint8_t>(2 * 2 * 4, 0), 2, 2}).ok() && icon->rect().ok();
        done->set_value(ok);
    }));
    EXPECT_TRUE(result.get());
    EXPECT_EQ(h->tray("main")->tooltip, "second");
    int tray_calls = 0;
    for (const auto& c : h->calls()) {
        if (c.op == Op::build_tray || c.op == Op::set_tray_icon || c.op == Op::set_tray_tooltip || c.op == Op::tray_rect) {
            ++tray_calls;
            EXPECT_TRUE(c.on_loop_thread) << op_name(c.op) << " ran off the loop thread";
        }
    }
    // Four tray operations, each once: build, tooltip, icon and rect.
    EXPECT_EQ(tray_calls, 4);
}

TEST(Threads, LoopThreadRunsSyncCallsInline) {
    auto h = start_plain();
    App app = h->app();
    auto outcome = std::make_shared<std::promise<int>>();
    ASSERT_TRUE(app.run_on_main_thread([app, outcome] {
        // Each of these would deadlock if the loop thread waited for itself.
        auto n = app.run_on_main_thread_sync([] { return 41; });
        WindowBuilder b;
        b.label = "main";
        bool built = app.build_window(b).ok();
        bool visible = app.get_window("main")->is_visible().value_or(false);
        // The result is 42 only if all three calls succeeded (41 + 1), and −1 otherwise.
        outcome->set_value(n.ok() && built && visible ? *n + 1 : -1);
    }));
    auto f = outcome->get_future();
    // The 10-second bound turns a deadlock into a test failure instead of a hang.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), 42);
}

TEST(Threads, SyncCallFromAWorkerWaitsForTheLoop) {
    auto h = start_plain();
    App app = h->app();
    // block_on waits on the test thread for a task that asks the loop whether it is the loop
    // thread; the answer must be true.
    auto seen = app.block_on([app] {
        return app.run_on_main_thread_sync([app] { return app.runtime().is_loop_thread(); });
    });
    ASSERT_TRUE(seen.ok()) << seen.error();
    EXPECT_TRUE(*seen);
}

TEST(Threads, BlockOnIsRefusedOnAWorker) {
    auto h = start_plain();
    App app = h->app();
    // A block_on inside a block_on task is refused, so the inner ok() is false while the outer
    // call succeeds.
    auto r = app.block_on([app] { return app.block_on([] { return 1; }).ok(); });
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
}

TEST(Threads, BlockOnIsRefusedOnTheLoopThread) {
    auto h = start_plain();
    App app = h->app();
    // The task needs the loop; waiting for it there would never end.
    auto r = app.run_on_main_thread_sync(
        [app] { return app.block_on([app] { return app.monitors().ok(); }).ok(); });
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
}

TEST(Threads, CallsAfterTheLoopEndedFailInsteadOfHanging) {
    auto h = start_plain();
    App app = h->app();
    WindowBuilder b;
    b.label = "main";
    ASSERT_TRUE(app.build_window(b).ok());
    h->shutdown();
    // After shutdown, sync calls return this error, queued and spawned tasks are refused, and
    // window lookups fail.
    auto r = app.run_on_main_thread_sync([] { return 1; });
    EXPECT_EQ(r.error(), "the event loop has ended");
    EXPECT_FALSE(app.runtime().show_window("main").ok());
    EXPECT_FALSE(app.get_window("main").has_value());
    EXPECT_FALSE(app.run_on_main_thread([] {}));
    EXPECT_FALSE(app.spawn([] {}));
}

TEST(Threads, ExitFromAWorkerEndsTheLoop) {
    auto h = start_plain();
    App app = h->app();
    // exit called from a spawned thread ends the loop with the code given.
    app.spawn([app] { app.exit(0); });
    EXPECT_EQ(h->wait_for_exit(std::chrono::seconds(10)), 0);
    // After exit, the loop accepts no more sync calls.
    EXPECT_FALSE(app.run_on_main_thread_sync([] { return 1; }).ok());
}

TEST(Threads, TheLastHandleMayBeDroppedOnTheLoopThread) {
    std::atomic<bool> ran{false};
    {
        auto h = start_plain();
        App app = h->app();
        // The task holds a copy of app; once h is reset, that copy may be the last reference and
        // is released on the loop thread.
        app.run_on_main_thread([app, &ran] { ran = true; });
        h.reset();  // the queued task may now hold the last handle
    }
    // Polls for up to 200 × 5 ms = 1 second for the task to run.
    for (int i = 0; i < 200 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace qk::runtime::headless
