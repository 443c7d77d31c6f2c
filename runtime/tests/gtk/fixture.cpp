/*
 * Keeps one GTK runtime for the whole test process, started on the first call to runtime(), app()
 * or temp_home(), with a temporary home that is removed at exit, an in-memory table of small test
 * pages and a narrowed grant table. Commands go first to a handler a test may set with
 * set_extra_commands, then to test_commands; page listens go to the handler set with
 * set_listen_handler. Requests for one path can be held with hold_requests and then answered
 * together with let_requests_go. The remaining helpers wait for conditions and page loads, close
 * windows, read the tray menu's selection from screen grabs and find WebKit child processes.
 */
#include "fixture.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

#include "runtime/assets.hpp"
#include "test_config.hpp"
#include "x_tools.hpp"

namespace qk::runtime::gtk::testing {
namespace {

const char* const kPage = R"QK(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/assets/page.js"></script></head><body><p id="text">fixture</p></body></html>)QK";

// Records 'page' in __order and whether __QK_RUNTIME__ already existed when the module began;
// __subscribe keeps each event's unlisten function and appends every delivery to __received under
// the event's name.
const char* const kPageJs = R"QK((window.__order = window.__order || []).push('page');
window.__runtimeAtPageStart = typeof window.__QK_RUNTIME__;
window.__received = {};
window.__unlisten = {};
window.__subscribe = async (event) => {
  window.__unlisten[event] = await window.__QK_RUNTIME__.listen(event, (e) => {
    (window.__received[event] = window.__received[event] || []).push(e);
  });
  return true;
};
)QK";

// The red box sits on a transparent page so that a screen grab can tell the box's pixels from
// whatever lies behind the window.
const char* const kTransparent = R"QK(<!doctype html><html><head><meta charset="utf-8"><style>
html, body { margin: 0; background: transparent; }
#box { position: absolute; left: 50px; top: 40px; width: 100px; height: 60px; background: rgb(255, 0, 0); }
</style><script type="module" src="/assets/page.js"></script></head><body><div id="box"></div></body></html>)QK";

// The strip across the top 40 px is the drag region; the blue child square lies inside it at the
// right.
const char* const kDrag = R"QK(<!doctype html><html><head><meta charset="utf-8"><style>
html, body { margin: 0; height: 100%; background: rgb(240, 240, 240); }
#strip { position: absolute; left: 0; top: 0; right: 0; height: 40px; background: rgb(120, 120, 120); }
#child { position: absolute; right: 10px; top: 10px; width: 20px; height: 20px; background: rgb(0, 0, 200); }
</style><script type="module" src="/assets/page.js"></script></head>
<body><div id="strip" data-qk-drag-region><div id="child"></div></div></body></html>)QK";

// Puts a remote script, an inline style attribute and a data-URL image beside csp.js, so a test
// can see what the content policy lets through.
const char* const kCsp = R"QK(<!doctype html><html><head><meta charset="utf-8">
<script src="https://example.invalid/remote.js"></script>
<script type="module" src="/assets/csp.js"></script></head>
<body><div id="styled" style="color: rgb(1, 2, 3)">styled</div>
<img id="img" src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg=="></body></html>)QK";

// Records that it ran and whether an inserted inline script and eval ran (eval throwing sets
// __evalRan to false), and leaves a promise that settles to 'fetched' or 'refused'.
const char* const kCspJs = R"QK(window.__cspScriptRan = true;
const s = document.createElement('script');
s.textContent = 'window.__inlineRan = true;';
document.head.appendChild(s);
try { window.__evalRan = eval('true'); } catch (e) { window.__evalRan = false; }
window.__fetched = fetch('https://example.invalid/data').then(() => 'fetched', () => 'refused');
)QK";

const char* const kFrame = R"QK(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/assets/page.js"></script></head><body><iframe id="inner" src="/inner.html"></iframe></body></html>)QK";

const char* const kInner = R"QK(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/assets/inner.js"></script></head><body>inner</body></html>)QK";

// Records whether the inner frame sees __QK_RUNTIME__ and __QK_SHELL.
const char* const kInnerJs = R"QK(window.__innerSawRuntime = typeof window.__QK_RUNTIME__ !== 'undefined';
window.__innerSawInit = typeof window.__QK_SHELL !== 'undefined';
window.__innerRan = true;
)QK";

// A page as the program's pages start: it listens, then asks the native side for its
// state ("hello" here), so a test sees each load of it.
const char* const kReload = R"QK(<!doctype html><html><head><meta charset="utf-8"><style>
html, body { margin: 0; background: transparent; }
#box { position: absolute; left: 20px; top: 20px; width: 80px; height: 40px; background: rgb(0, 160, 0); }
</style><script type="module" src="/assets/reload.js"></script></head><body><div id="box"></div></body></html>)QK";

// hello is invoked only after the listen promise resolves, so a tick sent in answer to hello is
// not missed; __ticks starts empty on each load, and shell is null when __QK_SHELL is absent.
const char* const kReloadJs = R"QK(const rt = window.__QK_RUNTIME__;
window.__ticks = [];
rt.listen('tick', (e) => window.__ticks.push(e.payload))
  .then(() => rt.invoke('hello', { shell: window.__QK_SHELL ?? null }));
)QK";

// Handlers set by tests, guarded by m; callers copy a handler out under the lock and call the copy
// after releasing it, so a handler may itself replace the handlers without deadlocking.
struct Extra {
    std::mutex m;
    Dispatcher handler;
    PageListenHandler listening;
};
// A function-local static is built on first use, so it exists whenever the dispatcher first runs.
Extra& extra() {
    static Extra e;
    return e;
}

// path is the one request path being held; answers queue in arrival order; count is the number
// held since the last hold_requests and is not reset by let_requests_go.
struct Holding {
    std::mutex m;
    std::optional<std::string> path;
    std::vector<std::function<void()>> answers;
    std::size_t count = 0;
};
Holding& holding() {
    static Holding h;
    return h;
}

// Passed as Options::on_request: a request whose path equals the held path exactly is queued, and
// any other is answered at once.
void on_request(std::string path, std::function<void()> answer) {
    {
        Holding& h = holding();
        std::lock_guard lock(h.m);
        if (h.path && *h.path == path) {
            h.answers.push_back(std::move(answer));
            ++h.count;
            return;
        }
    }
    // Answered after the lock is released, so an answer may call back into hold_requests or
    // let_requests_go.
    answer();
}

}  // namespace

// Returns true for each name it knows, and false otherwise; refuse rejects with "Nope: " plus the
// text argument (empty when there is none), and bytes reports a binary argument's size, or 0.
bool test_commands(Runtime& rt, CommandRequest r, Responder out) {
    if (r.name == "echo") return out.resolve(r.args), true;
    if (r.name == "refuse") return out.reject("Nope: " + r.args.value("text", std::string())), true;
    if (r.name == "whoami") return out.resolve(Json{{"label", r.window_label}, {"loop", rt.is_loop_thread()}}), true;
    if (r.name == "bytes")
        return out.resolve(Json{{"bytes", r.bytes_payload},
                                {"size", r.args.is_binary() ? r.args.get_binary().size() : 0}}),
               true;
    // Claims the command but neither resolves nor rejects it, so the page's call is left waiting.
    if (r.name == "drop") return true;
    if (r.name == "later") {
        int ms = r.args.value("ms", 0);
        // rt is captured by reference and out by copy; the worker answers after ms milliseconds (0
        // when absent) and reports whether it ran on a worker thread.
        rt.spawn([&rt, out, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            out.resolve(Json{{"from", "worker"}, {"worker", rt.is_worker_thread()}});
        });
        return true;
    }
    return false;
}

namespace {

struct Env {
    std::filesystem::path home;
    std::shared_ptr<Gtk> gtk;
};

Env& env() {
    // The lambda runs once and the Env is never deleted, so the runtime lives until the process
    // ends.
    static Env* e = [] {
        auto* made = new Env;
        std::string tmpl = (std::filesystem::temp_directory_path() / "qk-gtk-test.XXXXXX").string();
        // mkdtemp fills in the XXXXXX in tmpl in place and creates the directory; if that fails no
        // test can run, so the process aborts.
        const char* dir = mkdtemp(tmpl.data());
        if (!dir) std::abort();
        made->home = dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(env().home, ec);
        });
        Options o;
        o.config_home = made->home / "config";
        o.data_home = made->home / "data";
        // Tests close all their windows between cases, so the runtime must stay up with no window
        // open.
        o.exit_when_last_window_closes = false;
        o.on_request = on_request;
        AppBuilder b;
        b.autostart_args = {"--autostart"};
        b.dispatcher = [](CommandRequest r, Responder out) {
            Dispatcher handler;
            {
                std::lock_guard lock(extra().m);
                handler = extra().handler;
            }
            // With no test handler, or one that returns false, the command falls through to
            // test_commands.
            if (handler && handler(r, out)) return true;
            return test_commands(runtime(), std::move(r), std::move(out));
        };
        b.on_page_listen = [](Window w, std::string_view event) {
            PageListenHandler handler;
            {
                std::lock_guard lock(extra().m);
                handler = extra().listening;
            }
            if (handler) handler(std::move(w), event);
        };
        auto g = Gtk::start(std::move(b), fixture_config(), o);
        if (!g) {
            std::fprintf(stderr, "the GTK runtime did not start: %s\n", g.error().text.c_str());
            std::abort();
        }
        made->gtk = *g;
        return made;
    }();
    return *e;
}

}  // namespace

// The runtime tests' identity and policy, with pages of its own and fewer grants.
AppConfiguration fixture_config() {
    AppConfiguration c = runtime::testing::test_config();
    c.assets = make_asset_table({
        {"/index.html", kPage},
        {"/transparent.html", kTransparent},
        {"/drag.html", kDrag},
        {"/csp.html", kCsp},
        {"/frame.html", kFrame},
        {"/inner.html", kInner},
        {"/assets/page.js", kPageJs},
        {"/assets/csp.js", kCspJs},
        {"/assets/inner.js", kInnerJs},
        {"/reload.html", kReload},
        {"/assets/reload.js", kReloadJs},
        {"/blob.bin", "not a page"},  // served as application/octet-stream: a download
    });
    // The shared test grants are dropped; the one grant g admits only windows whose labels match
    // these globs, and it is given to each of the seven commands below.
    c.grants.allowed.clear();
    CommandGrant g;
    for (const char* p : {"island-*", "main", "overlay-*", "welcome"}) g.windows.push_back(*compile_glob(p));
    for (const char* k : {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten",
                          "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
                          "plugin:window|available_monitors", "plugin:window|is_visible"})
        c.grants.allowed[k] = {g};
    return c;
}

Gtk& runtime() { return *env().gtk; }
App app() { return env().gtk->app(); }
const std::filesystem::path& temp_home() { return env().home; }

// Replaces any path held before and resets count, but answers already queued stay queued until the
// next let_requests_go.
void hold_requests(std::string path) {
    Holding& h = holding();
    std::lock_guard lock(h.m);
    h.path = std::move(path);
    h.count = 0;
}

// The path is cleared first, so requests arriving from now on are answered at once; the queued
// answers then run outside the lock, in arrival order.
void let_requests_go() {
    std::vector<std::function<void()>> answers;
    {
        Holding& h = holding();
        std::lock_guard lock(h.m);
        h.path.reset();
        answers.swap(h.answers);
    }
    for (auto& a : answers) a();
}

std::size_t held_requests() {
    Holding& h = holding();
    std::lock_guard lock(h.m);
    return h.count;
}

void set_listen_handler(PageListenHandler handler) {
    std::lock_guard lock(extra().m);
    extra().listening = std::move(handler);
}

void set_extra_commands(Dispatcher handler) {
    std::lock_guard lock(extra().m);
    extra().handler = std::move(handler);
}

// Wraps the caller's on_page_load: a single deadline covers both the wait for the first finished
// load and the script below, and call_once guards the promise because a second set_value would
// throw.
Status open_window(WindowBuilder b, std::chrono::milliseconds timeout) {
    auto loaded = std::make_shared<std::promise<void>>();
    auto done = loaded->get_future();
    auto once = std::make_shared<std::once_flag>();
    PageLoadHandler user = std::move(b.on_page_load);
    b.on_page_load = [user, loaded, once](Window w, const PageLoadEvent& e) {
        if (user) user(w, e);
        if (e.kind == PageLoadKind::finished) std::call_once(*once, [&] { loaded->set_value(); });
    };
    std::string label = b.label;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (auto st = runtime().build_window(std::move(b)); !st) return st;
    if (done.wait_until(deadline) != std::future_status::ready) return fail("the page of " + label + " did not load");
    // WebKit may report the load finished while the document still waits for its module
    // scripts (measured on a busy machine: not even DOMContentLoaded had fired). The tests
    // use what those scripts set up, so the wait ends with the document's own load event.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is clamped to at least 1 ms, so evaluate never gets a zero or negative timeout
    // when the load wait used up the deadline.
    auto loaded_event = runtime().evaluate(
        label,
        "if (document.readyState !== 'complete')"
        " await new Promise((done) => addEventListener('load', done, { once: true }));"
        "return true;",
        std::max(left, std::chrono::milliseconds(1)));
    if (!loaded_event) return fail("the page of " + label + " did not load: " + loaded_event.error().text);
    return Status::success();
}

// Close errors are ignored; the wait for an empty window list uses the default timeout and its
// result is not checked.
void close_all_windows() {
    for (auto& label : runtime().window_labels())
        base::ignore_result(runtime().close_window(label), "a window may have closed itself meanwhile");
    eventually([] { return runtime().window_labels().empty(); });
}

// Forces a layout so that fonts the page uses get requested, waits until every requested face has
// settled, and repeats while the wait brought new faces.
const char* const kFontsSettled =
    "const asked = () => { document.body.getBoundingClientRect(); return [...document.fonts].filter((f) => f.status !== 'unloaded'); };"
    "let faces;"
    "do { faces = asked(); await Promise.allSettled(faces.map((f) => f.loaded)); } while (asked().length > faces.length);";

// The condition is checked at least once, even with a zero timeout, and then again every 20 ms;
// false comes only after a failed check made past the deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Compares the pixel 4 px in from each item's left edge, at its vertical middle; colours more than
// 24 apart count as drawn selected, and a missing item rect (as with a closed menu) gives false.
bool tray_menu_item_drawn_selected(Gtk& rt, const std::string& tray, const char* id, const char* other) {
    namespace xt = qk::test::x;
    auto item = rt.tray_menu_item_rect(tray, id);
    auto plain = rt.tray_menu_item_rect(tray, other);
    if (!item.ok() || !plain.ok()) return false;
    xt::Shot shot = xt::grab_screen();
    return !xt::near(shot.at(item->x + 4, item->y + item->height / 2), shot.at(plain->x + 4, plain->y + plain->height / 2),
                     24);
}

::testing::AssertionResult tray_menu_had_everything_before(Gtk& rt, const std::string& tray, const char* last,
                                                            const char* other) {
    auto item = rt.tray_menu_item_rect(tray, last);
    if (!item.ok()) return ::testing::AssertionFailure() << "the menu is not open: " << item.error();
    // Once the item under the pointer is drawn selected, the menu has handled the pointer's move
    // and every event the test made before it.
    qk::test::x::move_pointer(item->x + item->width / 2, item->y + item->height / 2);
    if (!eventually([&] { return tray_menu_item_drawn_selected(rt, tray, last, other); }))
        return ::testing::AssertionFailure() << "the item under the pointer was never drawn selected";
    return ::testing::AssertionSuccess();
}

// QK_TEST_ARTIFACTS is set when the tests are built.
std::filesystem::path artifacts_dir() { return std::filesystem::path(QK_TEST_ARTIFACTS); }

// Scans /proc for live children of this process whose command name is WebKitWebProces, the kernel
// keeping only the first 15 characters of a name; zombies (state Z) are left out.
std::vector<int> web_content_processes() {
    std::vector<int> found;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // pid (comm) state ppid ...: the name may hold spaces, so read after its last ')'.
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (stat.substr(open + 1, close - open - 1) == "WebKitWebProces" && ppid == self && state != "Z")
            found.push_back(std::stoi(pid));
    }
    return found;
}

// GTK is called on its main thread, synchronously; the last toplevel whose title matches decides
// the result, which is false when none matches.
bool shown_by_runtime(const std::string& title) {
    bool visible = false;
    EXPECT_TRUE(app().run_on_main_thread_sync([&] {
                         GList* windows = gtk_window_list_toplevels();
                         for (GList* w = windows; w; w = w->next)
                             if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(w->data)), title.c_str()) == 0)
                                 visible = gtk_widget_get_visible(GTK_WIDGET(w->data));
                         g_list_free(windows);
                     }).ok());
    return visible;
}

}  // namespace qk::runtime::gtk::testing
