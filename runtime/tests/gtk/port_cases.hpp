#pragma once
// Behaviour every implementation of the runtime port shares, written once against the
// port and run against both the GTK runtime (port_gtk_test.cpp) and the headless one
// (port_headless_test.cpp). A harness type H provides:
//   static Runtime& rt();                          the runtime under test
//   static App app();                              a handle of it
//   static void open(const std::string& label);    a window with a loaded page
//   static void open(WindowBuilder b);             the same, built as given
//   static void load_again(const std::string& label)
//                                                  the page that a renewal started loading
//                                                  again finishes loading (the GTK runtime's
//                                                  does so by itself, unless held)
//   static void hold_page_loads()                  from now on no page of the default one
//                                                  ("index.html") finishes loading until
//                                                  let_page_loads_go() (the headless runtime's
//                                                  pages finish only through load_again)
//   static void let_page_loads_go()
//   static void mark_page(const std::string& label) remembers the page the window holds now
//   static bool same_page(const std::string& label) whether no renewal has replaced that page
//                                                  since, read once the loop has handled what
//                                                  was asked of it so far
//   static bool on_screen(const std::string& label) the window, titled with its label, is on
//                                                  screen, not only counted as shown (read on
//                                                  the loop)
//   static CommandOutcome invoke(label, name, args) a page's command from that window
//   static std::filesystem::path config_home();    the runtime's config home
//   static void reset();                           closes every window

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "runtime/app.hpp"
#include "runtime/clock.hpp"
#include "runtime/xdg.hpp"

namespace qk::runtime::port_cases {

template <class H>
class Port : public ::testing::Test {
protected:
    void TearDown() override { H::reset(); }
};
TYPED_TEST_SUITE_P(Port);

TYPED_TEST_P(Port, CommandsGetExactlyTheirOutcome) {
    using H = TypeParam;
    H::open("main");
    struct Case {
        const char* name;
        Json args;
        bool ok;
        Json reply;
        std::string error;
    };
    const Case cases[] = {
        {"echo", Json{{"a", {1, "x"}}}, true, Json{{"a", {1, "x"}}}, ""},
        {"refuse", Json{{"text", "busy"}}, false, nullptr, "Nope: busy"},
        {"Echo", Json::object(), false, nullptr, "Command Echo not found"},
        {"drop", Json::object(), false, nullptr, "Command drop ended without a reply"},
        {"later", Json{{"ms", 20}}, true, Json{{"from", "worker"}, {"worker", true}}, ""},
        {"whoami", Json::object(), true, Json{{"label", "main"}, {"loop", true}}, ""},
        {"plugin:app|version", Json::object(), true, "1.1.0", ""},
        {"plugin:window|close", Json::object(), false, nullptr, "Command plugin:window|close not allowed by ACL"},
    };
    for (const auto& c : cases) {
        CommandOutcome o = H::invoke("main", c.name, c.args);
        EXPECT_EQ(o.ok, c.ok) << c.name << ": " << o.error;
        if (c.ok) EXPECT_EQ(o.reply, c.reply) << c.name;
        else EXPECT_EQ(o.error, c.error) << c.name;
    }
}

TYPED_TEST_P(Port, WindowCallsFromWorkersRunOnTheLoopThread) {
    using H = TypeParam;
    Runtime& rt = H::rt();
    std::atomic<int> off_loop{0};
    std::vector<std::future<bool>> done;
    for (int i = 0; i < 4; ++i) {
        auto p = std::make_shared<std::promise<bool>>();
        done.push_back(p->get_future());
        ASSERT_TRUE(rt.spawn([&rt, &off_loop, i, p] {
            WindowBuilder b;
            b.label = "island-" + std::to_string(i);
            b.inner_size = {120, 60};
            b.visible = false;
            b.on_window_event = [&off_loop](Window w, const WindowEvent&) {
                if (!w.app().runtime().is_loop_thread()) ++off_loop;
            };
            bool ok = rt.build_window(b).ok() && rt.set_window_position(b.label, LogicalPosition{10.0 * i, 8}).ok() &&
                      !rt.window_is_visible(b.label).value_or(true) && rt.show_window(b.label).ok() &&
                      rt.window_is_visible(b.label).value_or(false) && rt.monitors().ok();
            p->set_value(ok);
        }));
    }
    for (auto& f : done) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(f.get());
    }
    EXPECT_EQ(rt.window_labels().size(), 4u);
    EXPECT_EQ(off_loop.load(), 0);
}

TYPED_TEST_P(Port, CloseRaisesTheRequestThenTheWindowGoes) {
    using H = TypeParam;
    Runtime& rt = H::rt();
    H::open("welcome");
    auto seen = std::make_shared<std::vector<WindowEvent::Kind>>();  // loop thread only
    auto gone = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(rt.set_window_event_handler("welcome", [seen, gone](Window, const WindowEvent& e) {
                      if (e.kind != WindowEvent::Kind::close_requested && e.kind != WindowEvent::Kind::destroyed) return;
                      seen->push_back(e.kind);
                      if (e.kind == WindowEvent::Kind::destroyed) gone->set_value();
                  }).ok());
    ASSERT_TRUE(rt.close_window("welcome").ok());
    ASSERT_EQ(gone->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(*seen, (std::vector<WindowEvent::Kind>{WindowEvent::Kind::close_requested, WindowEvent::Kind::destroyed}));
    EXPECT_FALSE(rt.has_window("welcome"));
    EXPECT_EQ(rt.close_window("welcome").error(), "window not found: welcome");
    EXPECT_EQ(rt.show_window("welcome").error(), "window not found: welcome");
}

// A close is queued, yet the window stops being found by its label the moment it is
// asked for: what runs before the close (a page command, a tray item) builds a new
// window under the label instead of reusing the one about to go, and the queued close
// ends only the window it was asked for.
TYPED_TEST_P(Port, AWindowWhoseCloseIsAskedForIsNoLongerFoundByItsLabel) {
    using H = TypeParam;
    using Kind = WindowEvent::Kind;
    Runtime& rt = H::rt();
    App app = H::app();
    H::open("island-0");
    // Written on the loop thread only, read after the loop has passed the close.
    auto old_events = std::make_shared<std::vector<Kind>>();
    auto new_events = std::make_shared<std::vector<Kind>>();
    auto old_gone = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(rt.set_window_event_handler("island-0", [old_events, old_gone](Window, const WindowEvent& e) {
                      if (e.kind != Kind::close_requested && e.kind != Kind::destroyed) return;
                      old_events->push_back(e.kind);
                      if (e.kind == Kind::destroyed) old_gone->set_value();
                  }).ok());

    // One step on the loop: the queued close cannot run before it ends.
    std::vector<std::string> labels_after_close;
    ASSERT_TRUE(app.run_on_main_thread_sync([&] {
                       EXPECT_TRUE(rt.close_window("island-0").ok());
                       EXPECT_FALSE(rt.has_window("island-0"));
                       EXPECT_FALSE(app.get_window("island-0").has_value());
                       labels_after_close = rt.window_labels();
                       EXPECT_EQ(rt.show_window("island-0").error(), "window not found: island-0");
                       EXPECT_EQ(rt.close_window("island-0").error(), "window not found: island-0");
                       WindowBuilder b;
                       b.label = "island-0";
                       b.inner_size = {120, 60};
                       b.visible = false;
                       b.on_window_event = [new_events](Window, const WindowEvent& e) {
                           if (e.kind == Kind::close_requested || e.kind == Kind::destroyed)
                               new_events->push_back(e.kind);
                       };
                       EXPECT_TRUE(rt.build_window(b).ok());
                       EXPECT_TRUE(rt.has_window("island-0"));
                   }).ok());
    EXPECT_EQ(std::count(labels_after_close.begin(), labels_after_close.end(), "island-0"), 0);

    ASSERT_EQ(old_gone->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(app.run_on_main_thread_sync([] {}).ok());
    EXPECT_EQ(*old_events, (std::vector<Kind>{Kind::close_requested, Kind::destroyed}));
    EXPECT_EQ(*new_events, std::vector<Kind>{});
    EXPECT_TRUE(rt.has_window("island-0"));
    const std::vector<std::string> labels = rt.window_labels();
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "island-0"), 1);
    // Still the new, hidden window.
    EXPECT_EQ(rt.window_is_visible("island-0").value_or(true), false);
}

TYPED_TEST_P(Port, BuildingRefusesBadAndDuplicateLabels) {
    using H = TypeParam;
    Runtime& rt = H::rt();
    H::open("main");
    WindowBuilder b;
    b.label = "main";
    EXPECT_EQ(rt.build_window(b).error(), "a window with label `main` already exists");
    b.label = "bad label";
    EXPECT_FALSE(rt.build_window(b).ok());
    b.label = "overlay-9";
    b.inner_size = {0, 100};
    EXPECT_EQ(rt.build_window(b).error(), "invalid inner size for window `overlay-9`");
}

TYPED_TEST_P(Port, TheStateStoreKeepsTheFirstValue) {
    using H = TypeParam;
    App app = H::app();
    struct Marker {
        int v;
    };
    EXPECT_EQ(app.try_state<Marker>(), nullptr);
    EXPECT_TRUE(app.manage(std::make_shared<Marker>(Marker{1})));
    EXPECT_FALSE(app.manage(std::make_shared<Marker>(Marker{2})));
    EXPECT_EQ(app.state<Marker>().v, 1);
}

TYPED_TEST_P(Port, StartAtLoginEnableQueryDisable) {
    using H = TypeParam;
    Runtime& rt = H::rt();
    auto entry = autostart_entry_path(H::config_home(), rt.config().identifier);
    std::filesystem::remove(entry);
    EXPECT_FALSE(rt.autostart_is_enabled().value_or(true));
    ASSERT_TRUE(rt.autostart_enable().ok());
    EXPECT_TRUE(rt.autostart_is_enabled().value_or(false));
    std::ifstream in(entry);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\"--autostart\"\n"), std::string::npos) << text.str();
    ASSERT_TRUE(rt.autostart_disable().ok());
    EXPECT_FALSE(rt.autostart_is_enabled().value_or(true));
    EXPECT_FALSE(std::filesystem::exists(entry));
}

// The pages of a window, as its page-load handler saw them: one entry per load started,
// true once that load has finished. Written on the loop thread only.
using Loads = std::vector<bool>;

// A hidden window whose page loads go into `loads`, titled with its label.
inline WindowBuilder watched_window(const std::string& label, std::shared_ptr<Loads> loads) {
    WindowBuilder b;
    b.label = label;
    b.title = label;
    b.inner_size = {200, 120};
    b.visible = false;
    b.on_page_load = [loads](Window, const PageLoadEvent& e) {
        if (e.kind == PageLoadKind::started) loads->push_back(false);
        else if (!loads->empty()) loads->back() = true;
    };
    return b;
}

// What the handler saw, once the loop has handled everything asked of it so far.
inline Loads seen(App app, const std::shared_ptr<Loads>& loads) {
    Loads copy;
    EXPECT_TRUE(app.run_on_main_thread_sync([&] { copy = *loads; }).ok());
    return copy;
}

// Waits until the handler has seen `expected`; false when it has not within 20 s.
inline bool saw(App app, const std::shared_ptr<Loads>& loads, const Loads& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen(app, loads) != expected) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Once a close was queued, waits until the loop has run it and then the renewal check it
// asked for: the close runs before a task queued after it, and asks for the check as it runs,
// so before the next task queued once that one has run.
inline void past_close_and_its_check(App app) {
    ASSERT_TRUE(app.run_on_main_thread_sync([] {}).ok());
    ASSERT_TRUE(app.run_on_main_thread_sync([] {}).ok());
}

// Pages are renewed by one rule in every runtime: a request waits until enough pages have
// closed since the last renewal, no window shows and no close is still queued, and every
// window that hides or closes asks again.
TYPED_TEST_P(Port, PagesAreRenewedOnceEnoughHaveClosedAndNothingShowsOrIsClosing) {
    using H = TypeParam;
    Runtime& rt = H::rt();
    App app = H::app();
    auto loads = std::make_shared<Loads>();
    H::open(watched_window("main", loads));
    auto renewed = [&](std::size_t times) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (seen(app, loads).size() < times + 1) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return seen(app, loads).size() == times + 1;
    };
    // Once the close and the check it asks for have run.
    auto open_and_close = [&](const std::string& label) {
        H::open(label);
        ASSERT_TRUE(rt.close_window(label).ok());
        past_close_and_its_check(app);
    };
    ASSERT_EQ(seen(app, loads), Loads{true});
    H::mark_page("main");

    // One page closed where two are asked for: the request waits.
    ASSERT_TRUE(rt.renew_pages_when_hidden(2).ok());
    open_and_close("overlay-0");
    EXPECT_TRUE(H::same_page("main")) << "renewed with one page closed";
    // The second closes while island-0 shows: it still waits.
    H::open("island-0");
    open_and_close("overlay-1");
    EXPECT_TRUE(H::same_page("main")) << "renewed while island-0 showed";
    // Checked while island-0's close is queued: hidden, only its close stands in the way (its
    // page is still in the process). The panel shows before the close has run, so the check
    // the close asks for waits too.
    ASSERT_TRUE(app.run_on_main_thread_sync([&] {
                       EXPECT_TRUE(rt.renew_pages_when_hidden(2).ok());
                       EXPECT_TRUE(app.run_on_main_thread([&rt] { EXPECT_TRUE(rt.show_window("main").ok()); }));
                       EXPECT_TRUE(rt.hide_window("island-0").ok());
                       EXPECT_TRUE(rt.close_window("island-0").ok());
                   }).ok());
    past_close_and_its_check(app);
    EXPECT_TRUE(H::same_page("main")) << "renewed while island-0 was closing";
    EXPECT_EQ(seen(app, loads), Loads{true});
    // With the panel hidden nothing shows: the page loads again, and its window stays hidden.
    ASSERT_TRUE(rt.hide_window("main").ok());
    ASSERT_TRUE(renewed(1)) << seen(app, loads).size() << " loads";
    H::load_again("main");
    EXPECT_TRUE(saw(app, loads, Loads{true, true}));
    EXPECT_EQ(rt.window_is_visible("main").value_or(true), false);
    EXPECT_FALSE(H::same_page("main"));

    // The count starts again from the renewal: one more page closed is not two.
    H::mark_page("main");
    ASSERT_TRUE(rt.renew_pages_when_hidden(2).ok());
    open_and_close("overlay-2");
    EXPECT_TRUE(H::same_page("main")) << "counted pages closed before the renewal";
    EXPECT_EQ(seen(app, loads).size(), 2u);
    open_and_close("overlay-3");
    EXPECT_TRUE(renewed(2)) << seen(app, loads).size() << " loads";
    H::load_again("main");
}

// A show or focus that waits for a page loading again waits kShowWaitsForLoadAtMost at most,
// from the first request that waited, on the clock seam: a load that never ends does not keep
// the window off screen.
TYPED_TEST_P(Port, AWindowWaitingForItsPageComesOnScreenAfterABound) {
    using H = TypeParam;
    using namespace std::chrono_literals;
    Runtime& rt = H::rt();
    App app = H::app();
    auto clock = std::make_shared<VirtualClock>();
    ClockOverride use(clock);
    auto loads = std::make_shared<Loads>();
    H::open(watched_window("main", loads));
    struct Case {
        const char* what;
        std::function<void()> ask;
    };
    const Case cases[] = {
        {"shown", [&] { ASSERT_TRUE(rt.show_window("main").ok()); }},
        {"focused", [&] { ASSERT_TRUE(rt.focus_window("main").ok()); }},
        {"shown, then focused within the bound",
         [&] {
             ASSERT_TRUE(rt.show_window("main").ok());
             ASSERT_TRUE(clock->wait_for_sleepers(1));
             clock->advance(kShowWaitsForLoadAtMost / 2);
             ASSERT_TRUE(rt.focus_window("main").ok());
         }},
    };
    Loads expected{true};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(rt.hide_window("main").ok());
        H::hold_page_loads();
        ASSERT_TRUE(rt.renew_pages_when_hidden(0).ok());
        // The renewal has been carried out: the page loads again, and does not finish.
        ASSERT_TRUE(app.run_on_main_thread_sync([] {}).ok());
        expected.push_back(false);
        ASSERT_TRUE(saw(app, loads, expected));
        const TimePoint asked = clock->now();
        ASSERT_NO_FATAL_FAILURE(c.ask());
        EXPECT_EQ(rt.window_is_visible("main").value_or(false), true);
        // Just short of the bound from the first request, its end still sleeps: nothing
        // else lets the window on screen.
        ASSERT_TRUE(clock->wait_for_sleepers(1));
        clock->advance(asked + kShowWaitsForLoadAtMost - 1ms - clock->now());
        EXPECT_EQ(clock->sleepers(), 1u);
        ASSERT_TRUE(app.run_on_main_thread_sync([] {}).ok());
        EXPECT_FALSE(H::on_screen("main")) << "on screen with its page still loading";
        clock->advance(1ms);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!H::on_screen("main") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(H::on_screen("main")) << "still off screen after the bound";
        // The load ends late; the window stays as it is.
        H::let_page_loads_go();
        H::load_again("main");
        expected.back() = true;
        ASSERT_TRUE(saw(app, loads, expected));
        EXPECT_TRUE(H::on_screen("main"));
    }
}

REGISTER_TYPED_TEST_SUITE_P(Port, CommandsGetExactlyTheirOutcome, WindowCallsFromWorkersRunOnTheLoopThread,
                            CloseRaisesTheRequestThenTheWindowGoes,
                            AWindowWhoseCloseIsAskedForIsNoLongerFoundByItsLabel, BuildingRefusesBadAndDuplicateLabels,
                            TheStateStoreKeepsTheFirstValue, StartAtLoginEnableQueryDisable,
                            PagesAreRenewedOnceEnoughHaveClosedAndNothingShowsOrIsClosing,
                            AWindowWaitingForItsPageComesOnScreenAfterABound);

}  // namespace qk::runtime::port_cases
