// The windows' one web content process: shared by every view, survived when it dies
// (every page loads again, with its initialization scripts, and talks to the native side
// as after any load), and replaced on request while no window shows. And what each
// rendering mode draws: a page's change replaces what was on screen, on see-through and
// opaque windows alike.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "fixture.hpp"
#include "runtime/clock.hpp"
#include "x_tools.hpp"

namespace qk::runtime::gtk::testing {
namespace {

using namespace std::chrono_literals;
namespace xt = qk::test::x;

// The "hello" calls of the reload page, by window, with the shell it reported.
struct Hellos {
    std::mutex m;
    std::map<std::string, std::vector<Json>> by_label;
    std::size_t count(const std::string& label) {
        std::lock_guard lock(m);
        auto it = by_label.find(label);
        return it == by_label.end() ? 0 : it->second.size();
    }
    Json last(const std::string& label) {
        std::lock_guard lock(m);
        return by_label[label].back();
    }
};

class WebProcess : public ::testing::Test {
protected:
    void SetUp() override {
        set_extra_commands([h = hellos](const CommandRequest& r, Responder out) {
            if (r.name != "hello") return false;
            {
                std::lock_guard lock(h->m);
                h->by_label[r.window_label].push_back(r.args.value("shell", Json()));
            }
            out.resolve(nullptr);
            return true;
        });
    }
    void TearDown() override {
        set_extra_commands(nullptr);
        // A load a failed check left held goes first, or its window would wait for it.
        let_requests_go();
        close_all_windows();
    }

    WindowBuilder window(const std::string& label, int x, bool transparent) {
        WindowBuilder b;
        b.label = label;
        b.page = "reload.html";
        b.inner_size = {160, 90};
        b.position = LogicalPosition{static_cast<double>(x), 40};
        b.decorations = false;
        b.transparent = transparent;
        b.focused = false;
        b.initialization_scripts = {"window.__QK_SHELL = '" + label + "';"};
        return b;
    }

    // "main" as the hidden panel, titled for finding its window, with its page loaded.
    void open_hidden_main(const std::string& title) {
        WindowBuilder b = window("main", 20, false);
        b.visible = false;
        b.title = title;
        ASSERT_TRUE(open_window(b).ok());
        ASSERT_TRUE(eventually([&] { return hellos->count("main") == 1; }));
    }

    std::shared_ptr<Hellos> hellos = std::make_shared<Hellos>();
};

bool one_process() { return web_content_processes().size() == 1; }

// A virtual clock of a test's own, at a time of its own: the page reloads counted within a
// minute are that test's only, whatever other tests counted before it.
std::shared_ptr<VirtualClock> clock_of_its_own(int test) {
    return std::make_shared<VirtualClock>(TimePoint{} + std::chrono::hours(1000 * test));
}

TEST_F(WebProcess, EveryWindowSharesOneWebProcess) {
    ASSERT_TRUE(open_window(window("main", 20, true)).ok());
    ASSERT_TRUE(open_window(window("overlay-0", 200, false)).ok());
    ASSERT_TRUE(open_window(window("island-0", 380, true)).ok());
    EXPECT_TRUE(eventually(one_process)) << web_content_processes().size() << " web processes";
    int shared = web_content_processes().front();

    // The oldest window goes; a new one joins the process of those still open.
    ASSERT_TRUE(runtime().close_window("main").ok());
    ASSERT_TRUE(eventually([] { return !runtime().has_window("main"); }));
    ASSERT_TRUE(open_window(window("welcome", 560, false)).ok());
    EXPECT_TRUE(eventually(one_process));
    EXPECT_EQ(web_content_processes(), std::vector<int>{shared});
    EXPECT_TRUE(eventually([&] { return hellos->count("welcome") == 1; }));
}

TEST_F(WebProcess, AKilledWebProcessReloadsEveryPage) {
    // A reply the old page waits for, answered after its process is gone.
    struct Held {
        std::mutex m;
        std::vector<Responder> calls;
    };
    auto held = std::make_shared<Held>();
    auto counting = hellos;
    set_extra_commands([counting, held](const CommandRequest& r, Responder out) {
        if (r.name == "held") {
            std::lock_guard lock(held->m);
            held->calls.push_back(std::move(out));
            return true;
        }
        if (r.name != "hello") return false;
        {
            std::lock_guard lock(counting->m);
            counting->by_label[r.window_label].push_back(r.args.value("shell", Json()));
        }
        out.resolve(nullptr);
        return true;
    });
    ASSERT_TRUE(open_window(window("main", 20, true)).ok());
    ASSERT_TRUE(open_window(window("overlay-0", 200, false)).ok());
    ASSERT_TRUE(eventually([&] { return hellos->count("main") == 1 && hellos->count("overlay-0") == 1; }));
    ASSERT_TRUE(runtime().evaluate("overlay-0", "window.__old = true; __QK_RUNTIME__.invoke('held', {}); return true;").ok());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(held->m);
        return held->calls.size() == 1;
    }));
    ASSERT_TRUE(eventually(one_process));
    const int before = web_content_processes().front();

    ::testing::internal::CaptureStderr();
    ASSERT_EQ(::kill(before, SIGKILL), 0);
    // Each page is loaded again after the crash is reported: with both pages back, a line
    // per page, were the reload reported so, would be in.
    bool reloaded = eventually([&] { return hellos->count("main") == 2 && hellos->count("overlay-0") == 2; }, 20s);
    bool settled = eventually(one_process);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reloaded) << "main " << hellos->count("main") << ", overlay-0 " << hellos->count("overlay-0");

    // Each window's initialization script ran again before its page.
    EXPECT_EQ(hellos->last("main"), "main");
    EXPECT_EQ(hellos->last("overlay-0"), "overlay-0");
    EXPECT_TRUE(settled) << web_content_processes().size() << " web processes";
    auto now = web_content_processes();
    EXPECT_TRUE(now.size() == 1 && now.front() != before);
    const std::string line = "the web content process crashed: the pages were reloaded\n";
    auto at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "reported more than once: " << err;

    // A fresh page, not the old one revived; the old page's late reply goes nowhere.
    EXPECT_EQ(runtime().evaluate("overlay-0", "return window.__old ?? null;").value_or(Json("failed")), Json());
    {
        std::lock_guard lock(held->m);
        for (auto& r : held->calls) r.resolve("late");
    }
    // The new pages' listeners get events; the old pages' are gone.
    ASSERT_TRUE(runtime().emit("tick", 7).ok());
    for (const char* label : {"main", "overlay-0"}) {
        EXPECT_TRUE(eventually([&] {
            auto t = runtime().evaluate(label, "return window.__ticks;");
            return t.ok() && *t == Json{7};
        })) << label;
    }
    // A window opened afterwards joins the new process.
    ASSERT_TRUE(open_window(window("island-0", 380, true)).ok());
    EXPECT_TRUE(eventually([&] { return hellos->count("island-0") == 1; }));
    EXPECT_EQ(web_content_processes(), now);
}

// The page of window `label` is the one a test marked, not one loaded since.
bool same_page(const std::string& label) {
    return runtime().evaluate(label, "return window.__old ?? null;").value_or(Json()) == Json(true);
}

void mark_page(const std::string& label) { ASSERT_TRUE(runtime().evaluate(label, "window.__old = true; return true;").ok()); }

// Everything queued on the loop before now has run.
void barrier() { ASSERT_TRUE(app().run_on_main_thread_sync([] {}).ok()); }

TEST_F(WebProcess, PagesRenewedInANewProcessOnceEnoughHaveClosedAndNothingShows) {
    WindowBuilder hidden = window("main", 20, false);
    hidden.visible = false;
    ASSERT_TRUE(open_window(hidden).ok());
    ASSERT_TRUE(eventually([&] { return hellos->count("main") == 1; }));
    EXPECT_EQ(runtime().evaluate("main", "return window.__QK_LOADED_AGAIN__ ?? null;").value_or(Json("failed")), Json());
    // Nothing asked to have closed and nothing on screen: at once, and a process that has
    // kept nothing to count from.
    ASSERT_TRUE(runtime().renew_pages_when_hidden(0).ok());
    ASSERT_TRUE(eventually([&] { return hellos->count("main") == 2; }, 20s)) << hellos->count("main");
    ASSERT_TRUE(eventually(one_process));
    const int before = web_content_processes().front();
    mark_page("main");
    // The close runs on the loop before the call that follows it.
    auto open_and_close = [this](const std::string& label) {
        ASSERT_TRUE(open_window(window(label, 200, false)).ok());
        ASSERT_TRUE(runtime().close_window(label).ok());
    };

    // Two pages closed where three are asked for: the request waits.
    open_and_close("overlay-0");
    open_and_close("overlay-1");
    ASSERT_TRUE(runtime().renew_pages_when_hidden(3).ok());
    barrier();
    EXPECT_TRUE(same_page("main")) << "renewed after two pages had closed";
    // The third closes while island-0 shows: it still waits.
    ASSERT_TRUE(open_window(window("island-0", 380, true)).ok());
    open_and_close("overlay-2");
    barrier();
    EXPECT_TRUE(same_page("main")) << "renewed while island-0 showed";
    EXPECT_EQ(web_content_processes(), std::vector<int>{before});

    // Once nothing is on screen, the waiting request is carried out: every open window's page
    // loads again, with its initialization script, in one new process, and the old one ends.
    ASSERT_TRUE(runtime().hide_window("island-0").ok());
    ASSERT_TRUE(eventually([&] { return hellos->count("main") == 3 && hellos->count("island-0") == 2; }, 20s))
        << "main " << hellos->count("main") << ", island-0 " << hellos->count("island-0");
    EXPECT_FALSE(same_page("main"));
    EXPECT_EQ(hellos->last("main"), "main");
    EXPECT_EQ(hellos->last("island-0"), "island-0");
    EXPECT_TRUE(eventually([&] {
        auto now = web_content_processes();
        return now.size() == 1 && now.front() != before;
    })) << web_content_processes().size() << " web processes";
    const int renewed = web_content_processes().front();
    // Told that they were loaded again, not opened: a page that greets the user at the
    // program's start does not greet again.
    for (const char* label : {"main", "island-0"})
        EXPECT_EQ(runtime().evaluate(label, "return window.__QK_LOADED_AGAIN__ ?? null;").value_or(Json()), Json(true)) << label;
    // The windows stay as they were, the new pages hear events, and a window opened now
    // joins the new process.
    EXPECT_EQ(runtime().window_is_visible("main").value_or(true), false);
    EXPECT_EQ(runtime().window_is_visible("island-0").value_or(true), false);
    ASSERT_TRUE(runtime().emit("tick", 9).ok());
    EXPECT_TRUE(eventually([&] {
        auto t = runtime().evaluate("main", "return window.__ticks;");
        return t.ok() && *t == Json{9};
    }));
    ASSERT_TRUE(open_window(window("overlay-3", 200, false)).ok());
    EXPECT_EQ(web_content_processes(), std::vector<int>{renewed});

    // The new process has kept nothing yet: with two pages closed in it, three asked for
    // wait again, and the third is the one that renews.
    mark_page("main");
    ASSERT_TRUE(runtime().close_window("overlay-3").ok());
    open_and_close("overlay-4");
    ASSERT_TRUE(runtime().renew_pages_when_hidden(3).ok());
    barrier();
    EXPECT_TRUE(same_page("main")) << "the count went on from the process before";
    open_and_close("overlay-5");
    EXPECT_TRUE(eventually([&] { return hellos->count("main") == 4; }, 20s)) << hellos->count("main");
}

TEST_F(WebProcess, RenewalWaitsForAClosedWindowsLoadsAndForAWindowStillClosing) {
    ASSERT_NO_FATAL_FAILURE(open_hidden_main("renewed-main"));
    ASSERT_TRUE(open_window(window("overlay-0", 200, false)).ok());
    mark_page("main");

    // A closed window whose page still loads a file keeps its view in the process, for
    // another page may be waiting for the same load: the pages are not renewed under it.
    hold_requests("/held.bin");
    ASSERT_TRUE(runtime().evaluate("overlay-0", "const i = new Image(); i.src = '/held.bin'; document.body.append(i); return true;").ok());
    ASSERT_TRUE(eventually([] { return held_requests() == 1; }));
    ASSERT_TRUE(runtime().close_window("overlay-0").ok());
    ASSERT_TRUE(runtime().renew_pages_when_hidden(1).ok());
    barrier();
    EXPECT_TRUE(same_page("main")) << "renewed while a closed window's page still loaded";
    // Its load ends, the view goes, and the waiting request is carried out.
    let_requests_go();
    ASSERT_TRUE(eventually([&] { return hellos->count("main") == 2; }, 20s)) << hellos->count("main");

    // A window whose close is still queued while a new window took its label shows until the
    // close runs. The request is checked first, then the panel is shown, then the close runs:
    // only the check made while the old window was still closing could have renewed.
    ASSERT_TRUE(open_window(window("overlay-1", 200, false)).ok());
    mark_page("main");
    WindowBuilder again = window("overlay-1", 200, false);
    again.visible = false;
    ASSERT_TRUE(app().run_on_main_thread_sync([again] {
                     ASSERT_TRUE(runtime().renew_pages_when_hidden(0).ok());
                     ASSERT_TRUE(app().run_on_main_thread([] { ASSERT_TRUE(runtime().show_window("main").ok()); }));
                     ASSERT_TRUE(runtime().close_window("overlay-1").ok());
                     ASSERT_TRUE(runtime().build_window(again).ok());
                 }).ok());
    barrier();
    EXPECT_TRUE(same_page("main")) << "renewed while overlay-1 was still closing";
    // Once the panel hides, nothing shows: the request is carried out.
    ASSERT_TRUE(runtime().hide_window("main").ok());
    EXPECT_TRUE(eventually([&] { return hellos->count("main") == 3; }, 20s)) << hellos->count("main");
}

TEST_F(WebProcess, AWindowShownWhileItsPageLoadsAgainComesOnScreenOnceItHasLoaded) {
    ASSERT_NO_FATAL_FAILURE(open_hidden_main("reloading-main"));
    auto on_screen = [] { return !xt::viewable_named("reloading-main").empty(); };

    // Each asked for while the page loads again, held back: the window counts as shown (or
    // not), but comes on screen only once its page has loaded.
    struct Case {
        const char* what;
        std::function<void()> act;
        bool shows;
    };
    const Case cases[] = {
        {"shown", [] { ASSERT_TRUE(runtime().show_window("main").ok()); }, true},
        {"focused", [] { ASSERT_TRUE(runtime().focus_window("main").ok()); }, true},
        {"shown, then hidden again",
         [] {
             ASSERT_TRUE(runtime().show_window("main").ok());
             ASSERT_TRUE(runtime().hide_window("main").ok());
         },
         false},
    };
    std::size_t loads = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(runtime().hide_window("main").ok());
        ASSERT_TRUE(eventually([&] { return !on_screen(); }));
        hold_requests("/reload.html");
        ASSERT_TRUE(runtime().renew_pages_when_hidden(0).ok());
        ASSERT_TRUE(eventually([] { return held_requests() == 1; }));
        c.act();
        EXPECT_EQ(runtime().window_is_visible("main").value_or(!c.shows), c.shows);
        EXPECT_FALSE(shown_by_runtime("reloading-main")) << "shown with its page still loading";
        let_requests_go();
        const std::size_t expected = ++loads;
        ASSERT_TRUE(eventually([&] { return hellos->count("main") == expected; }, 20s));
        if (c.shows) {
            EXPECT_TRUE(eventually(on_screen)) << "never came on screen";
            continue;
        }
        // The page's own load event comes after the runtime saw its load finish.
        ASSERT_TRUE(runtime()
                        .evaluate("main", "if (document.readyState !== 'complete')"
                                          " await new Promise((done) => addEventListener('load', done, { once: true }));"
                                          "return true;")
                        .ok());
        EXPECT_FALSE(shown_by_runtime("reloading-main")) << "a hide before the page loaded did not hold";
    }
}

// Weak references to the internal children of the view in the window titled `title`: what
// the view made for itself rather than what a page or the program put in it. Read on the loop.
class Internals {
public:
    explicit Internals(const char* title) {
        EXPECT_TRUE(app().run_on_main_thread_sync([&] {
                             GList* windows = gtk_window_list_toplevels();
                             GtkWidget* view = nullptr;
                             for (GList* w = windows; w; w = w->next)
                                 if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(w->data)), title) == 0)
                                     view = gtk_bin_get_child(GTK_BIN(w->data));
                             g_list_free(windows);
                             ASSERT_TRUE(view && WEBKIT_IS_WEB_VIEW(view)) << title;
                             gtk_container_forall(
                                 GTK_CONTAINER(view),
                                 [](GtkWidget* child, gpointer self) {
                                     auto& refs = static_cast<Internals*>(self)->refs_;
                                     refs.push_back(std::make_unique<GWeakRef>());
                                     g_weak_ref_init(refs.back().get(), child);
                                 },
                                 this);
                         }).ok());
    }
    Internals(const Internals&) = delete;
    Internals& operator=(const Internals&) = delete;
    ~Internals() {
        EXPECT_TRUE(app().run_on_main_thread_sync([&] {
                             for (auto& r : refs_) g_weak_ref_clear(r.get());
                         }).ok());
    }
    std::size_t count() const { return refs_.size(); }
    std::size_t alive() {
        std::size_t n = 0;
        EXPECT_TRUE(app().run_on_main_thread_sync([&] {
                             for (auto& r : refs_)
                                 if (GObject* o = static_cast<GObject*>(g_weak_ref_get(r.get()))) {
                                     ++n;
                                     g_object_unref(o);
                                 }
                         }).ok());
        return n;
    }

private:
    std::vector<std::unique_ptr<GWeakRef>> refs_;
};

TEST_F(WebProcess, WhatAViewMadeForItselfGoesWithTheView) {
    auto titled = [this](const std::string& label, int x) {
        WindowBuilder b = window(label, x, false);
        b.title = "internals-" + label;
        return b;
    };
    ASSERT_NO_FATAL_FAILURE(open_hidden_main("internals-main"));
    ASSERT_TRUE(open_window(titled("overlay-0", 200)).ok());
    ASSERT_TRUE(open_window(titled("overlay-1", 380)).ok());
    Internals main("internals-main"), closed("internals-overlay-0"), kept("internals-overlay-1");
    ASSERT_GT(closed.count(), 0u) << "the view made nothing for itself to watch";

    // A closed window's view.
    ASSERT_TRUE(runtime().close_window("overlay-0").ok());
    EXPECT_TRUE(eventually([&] { return closed.alive() == 0; })) << closed.alive() << " of " << closed.count();

    // A closed window's view kept while its page still loaded, once it goes.
    hold_requests("/held.bin");
    ASSERT_TRUE(runtime().evaluate("overlay-1", "const i = new Image(); i.src = '/held.bin'; document.body.append(i); return true;").ok());
    ASSERT_TRUE(eventually([] { return held_requests() == 1; }));
    ASSERT_TRUE(runtime().close_window("overlay-1").ok());
    barrier();
    EXPECT_EQ(kept.alive(), kept.count()) << "went while the view was kept";
    let_requests_go();
    EXPECT_TRUE(eventually([&] { return kept.alive() == 0; })) << kept.alive() << " of " << kept.count();

    // The view a renewal replaced.
    ASSERT_TRUE(runtime().renew_pages_when_hidden(0).ok());
    ASSERT_TRUE(eventually([&] { return hellos->count("main") == 2; }, 20s)) << hellos->count("main");
    EXPECT_TRUE(eventually([&] { return main.alive() == 0; })) << main.alive() << " of " << main.count();
}

// Standard error of this process goes to a file while one lives, so a test can wait for a
// line to appear.
class StderrLog {
public:
    StderrLog() : file_(temp_home() / ("stderr-" + std::to_string(++count_) + ".log")) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrLog() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    std::string text() const {
        std::ifstream in(file_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool shows(const std::string& line) const { return text().find(line) != std::string::npos; }

private:
    std::filesystem::path file_;
    int saved_ = -1;
    static inline int count_ = 0;
};

TEST_F(WebProcess, AProcessThatKeepsEndingIsRestartedAFewTimesAMinute) {
    auto clock = std::make_shared<VirtualClock>();
    ClockOverride use(clock);
    ASSERT_TRUE(open_window(window("main", 20, true)).ok());
    ASSERT_TRUE(eventually([&] { return hellos->count("main") == 1; }));
    StderrLog log;
    // Three ends at the same moment: each one reloads the page.
    for (std::size_t n = 1; n <= kMaxPageReloads; ++n) {
        ASSERT_TRUE(eventually(one_process));
        ASSERT_EQ(::kill(web_content_processes().front(), SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return hellos->count("main") == n + 1; }, 20s)) << "end " << n;
    }
    // The next one within the minute is left alone: no page, no process.
    ASSERT_TRUE(eventually(one_process));
    ASSERT_EQ(::kill(web_content_processes().front(), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
        return log.shows("the web content process crashed again: the pages were not reloaded, it ended 4 times within a minute\n");
    })) << log.text();
    EXPECT_TRUE(eventually([] { return web_content_processes().empty(); }));
    EXPECT_EQ(hellos->count("main"), kMaxPageReloads + 1);

    // A minute on, a new window starts a process of its own; when that one ends, every
    // page is loaded again, together in one process.
    clock->advance(kPageReloadWindow);
    ASSERT_TRUE(open_window(window("welcome", 200, false)).ok());
    ASSERT_TRUE(eventually([&] { return hellos->count("welcome") == 1; }));
    ASSERT_TRUE(eventually(one_process));
    ASSERT_EQ(::kill(web_content_processes().front(), SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return hellos->count("main") == kMaxPageReloads + 2 && hellos->count("welcome") == 2; }, 20s))
        << "main " << hellos->count("main") << ", welcome " << hellos->count("welcome");
    EXPECT_TRUE(eventually(one_process));
    std::string text = log.text();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = text.find("the pages were reloaded\n", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, kMaxPageReloads + 1) << text;
}

// A window that waits for its page is let go whatever becomes of that load: when its process
// ends in the middle, it waits for the page loaded again in the next; when the pages are not
// loaded again (the process keeps ending), it shows as it is. Time stands still meanwhile, so
// no bound ends the wait.
TEST_F(WebProcess, AWindowWaitingForItsPageWaitsThroughACrashAndShowsWhenNoPageComes) {
    auto clock = clock_of_its_own(1);
    ClockOverride use(clock);
    ASSERT_NO_FATAL_FAILURE(open_hidden_main("crashing-main"));
    StderrLog log;
    hold_requests("/reload.html");
    ASSERT_TRUE(runtime().renew_pages_when_hidden(0).ok());
    ASSERT_TRUE(eventually([] { return held_requests() == 1; }));
    ASSERT_TRUE(runtime().show_window("main").ok());
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_FALSE(shown_by_runtime("crashing-main"));

    // Each crash in the middle of the load loads the page again, in a new process: the
    // window still waits, for the new load.
    for (std::size_t n = 1; n <= kMaxPageReloads; ++n) {
        SCOPED_TRACE("crash " + std::to_string(n));
        ASSERT_TRUE(eventually(one_process));
        ASSERT_EQ(::kill(web_content_processes().front(), SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return held_requests() == n + 1; }, 20s)) << held_requests();
        EXPECT_FALSE(shown_by_runtime("crashing-main")) << "shown with its page still loading";
        EXPECT_EQ(runtime().window_is_visible("main").value_or(false), true);
    }
    // The next crash within the minute: no page comes any more, and the window shows.
    ASSERT_TRUE(eventually(one_process));
    ASSERT_EQ(::kill(web_content_processes().front(), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return log.shows("the pages were not reloaded"); })) << log.text();
    EXPECT_TRUE(eventually([] { return !xt::viewable_named("crashing-main").empty(); })) << "never came on screen";
    // Neither the bound nor a page let it go.
    EXPECT_EQ(clock->sleepers(), 1u);
    EXPECT_EQ(hellos->count("main"), 1u);
    clock->advance(kShowWaitsForLoadAtMost);  // the bound's end, with nothing left to end
}

// The focus that waited for the page is asked of the window manager with the time of the
// event it answered, not with whatever time GDK would pick when the page has loaded.
TEST_F(WebProcess, AFocusThatWaitedForThePageKeepsItsEventsTime) {
    // Time stands still: only the page's load ends the wait.
    auto clock = clock_of_its_own(2);
    ClockOverride use(clock);
    ASSERT_NO_FATAL_FAILURE(open_hidden_main("timed-main"));
    xt::ActivationWatch watch;
    hold_requests("/reload.html");
    ASSERT_TRUE(runtime().renew_pages_when_hidden(0).ok());
    ASSERT_TRUE(eventually([] { return held_requests() == 1; }));

    // Asked while GTK handles an event of a recent time, as a click's handler asks.
    const auto asked = static_cast<guint32>(xt::server_time());
    ASSERT_TRUE(app().run_on_main_thread_sync([asked] {
                         GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
                         gtk_widget_realize(source);
                         g_signal_connect(source, "property-notify-event",
                                          G_CALLBACK(+[](GtkWidget*, GdkEventProperty*, gpointer) -> gboolean {
                                              EXPECT_TRUE(runtime().focus_window("main").ok());
                                              return TRUE;
                                          }),
                                          nullptr);
                         GdkEvent* event = gdk_event_new(GDK_PROPERTY_NOTIFY);
                         event->property.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(source)));
                         event->property.atom = gdk_atom_intern_static_string("QK_TEST_ASKED");
                         event->property.time = asked;
                         event->property.state = GDK_PROPERTY_NEW_VALUE;
                         gtk_main_do_event(event);
                         gdk_event_free(event);
                         gtk_widget_destroy(source);
                     }).ok());
    EXPECT_FALSE(shown_by_runtime("timed-main"));

    let_requests_go();
    ASSERT_TRUE(eventually([] { return !xt::viewable_named("timed-main").empty(); }, 20s)) << "never came on screen";
    const unsigned long window = xt::viewable_named("timed-main").front();
    ASSERT_TRUE(eventually([&] { return !watch.times_for(window).empty(); })) << "the focus was never asked for";
    EXPECT_EQ(watch.times_for(window), std::vector<unsigned long>{asked});
    clock->advance(kShowWaitsForLoadAtMost);  // the bound's end, with nothing left to end
}

// Draws a change on a page and checks the screen shows exactly the new frame.
struct Surface {
    const char* name;
    bool transparent;
};
void PrintTo(const Surface& s, std::ostream* os) { *os << s.name; }

class Rendering : public ::testing::TestWithParam<Surface> {
protected:
    void TearDown() override { close_all_windows(); }
};

TEST_P(Rendering, AChangeReplacesWhatWasDrawnBefore) {
    const Surface s = GetParam();
    WindowBuilder b;
    b.label = "island-0";
    b.page = "transparent.html";  // a red box at (50, 40), 100 x 60, on a see-through page
    b.inner_size = {300, 200};
    b.position = LogicalPosition{100, 120};
    b.decorations = false;
    b.transparent = s.transparent;
    b.focused = false;
    if (!s.transparent) b.background_colour = Colour{0, 0, 200, 255};
    ASSERT_TRUE(open_window(b).ok());
    const xt::Pixel red{255, 0, 0};
    xt::Shot shot;
    auto shows = [&](int x, int y, std::function<bool(xt::Pixel)> ok) {
        return eventually([&] {
            shot = xt::grab_screen();
            return ok(shot.at(x, y));
        });
    };
    ASSERT_TRUE(shows(200, 190, [&](xt::Pixel p) { return xt::near(p, red); })) << "the box never showed";
    const xt::Pixel behind = shot.at(110, 130);  // the page's empty part: desktop or blue
    EXPECT_TRUE(s.transparent ? !xt::near(behind, {0, 0, 200}) : xt::near(behind, {0, 0, 200}));

    // Half-transparent, then moved right by 120 px, then gone: each frame replaces the last.
    ASSERT_TRUE(runtime().evaluate("island-0", "document.getElementById('box').style.opacity = '0.5'; return true;").ok());
    auto half = [&](xt::Pixel p) { return !xt::near(p, red, 40) && !xt::near(p, behind, 40); };
    EXPECT_TRUE(shows(200, 190, half)) << "the half-transparent box stayed solid";
    ASSERT_TRUE(runtime().evaluate("island-0", "document.getElementById('box').style.transform = 'translateX(120px)';"
                                               " return true;").ok());
    EXPECT_TRUE(shows(160, 190, [&](xt::Pixel p) { return xt::near(p, behind); })) << "a trail where the box was";
    ASSERT_TRUE(runtime().evaluate("island-0", "document.getElementById('box').style.opacity = '0'; return true;").ok());
    EXPECT_TRUE(shows(320, 190, [&](xt::Pixel p) { return xt::near(p, behind); })) << "the box did not go";
    xt::save_png(shot, artifacts_dir() / (std::string("rendering-") + s.name + ".png"));
}

INSTANTIATE_TEST_SUITE_P(Surfaces, Rendering,
                         ::testing::Values(Surface{"see-through", true}, Surface{"opaque", false}),
                         [](const ::testing::TestParamInfo<Surface>& i) {
                             return std::string(i.param.transparent ? "SeeThrough" : "Opaque");
                         });

}  // namespace
}  // namespace qk::runtime::gtk::testing
