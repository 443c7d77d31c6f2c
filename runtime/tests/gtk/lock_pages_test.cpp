// The overlay, island and welcome pages as the program serves them: the embedded front-end
// under the compiled security policy, in WebKitGTK, in windows built the way the program
// builds them, with a stand-in for the program's commands that answers as the Windows back
// end does. Each page must load without a refused resource or a script error, reach the
// end of its start-up, and follow the events it is sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>

#include "config/app_config.hpp"
#include "config/embedded_assets.hpp"
#include "fixture.hpp"
#include "x_tools.hpp"

namespace qk::runtime::gtk::testing {
namespace {

using namespace std::chrono_literals;
namespace xt = qk::test::x;

Json lock_state(const char* phase, Json remaining, Json total) {
    return Json{{"phase", phase},     {"armingMsLeft", nullptr}, {"remainingMs", std::move(remaining)},
                {"totalMs", std::move(total)}, {"keysIgnored", 3},   {"error", nullptr}};
}

Json windows_permissions() {
    return Json{{"platform", "windows"},     {"accessibility", "not-needed"}, {"inputMonitoring", "not-needed"},
                {"inputDevices", "not-needed"}, {"helper", "not-needed"},       {"secureInputHolder", nullptr},
                {"allGranted", true}};
}

struct Calls {
    std::mutex m;
    std::vector<std::string> names;
    void add(std::string name) {
        std::lock_guard lock(m);
        names.push_back(std::move(name));
    }
    bool has(const std::string& name) {
        std::lock_guard lock(m);
        return std::find(names.begin(), names.end(), name) != names.end();
    }
};
Calls& calls() {
    static Calls c;
    return c;
}

// The commands the three pages send, answered as the program answers them on Windows, with
// a lock of two minutes running.
bool answer(const CommandRequest& r, const Responder& out) {
    calls().add(r.window_label + " " + r.name);
    if (r.name == "permissions") return out.resolve(windows_permissions()), true;
    if (r.name == "get_state") return out.resolve(lock_state("locked", 102000, 120000)), true;
    if (r.name == "island_previewing") return out.resolve(false), true;
    if (r.name == "refresh_system")
        return out.resolve(Json{{"permissions", windows_permissions()},
                                {"keyboards", Json::array({Json{{"id", "all"}, {"name", "All keyboards"}, {"kind", "all"}}})}}),
               true;
    if (r.name == "get_autostart") return out.resolve(false), true;
    if (r.name == "set_autostart") return out.resolve(r.args.value("enabled", false)), true;
    if (r.name == "unlock" || r.name == "finish_welcome") return out.resolve(nullptr), true;
    return false;
}

// Every request for a page's file passes here. While a test holds the fonts, each font file
// asked for waits until the test lets them all go.
struct Requests {
    std::mutex m;
    std::condition_variable asked;
    bool holding = false;
    std::vector<std::string> fonts;  // the font files asked for while held
    std::vector<std::function<void()>> held;

    void on_request(std::string path, std::function<void()> answer) {
        const bool font = path.ends_with(".woff2") || path.ends_with(".woff");
        {
            std::lock_guard lock(m);
            if (holding && font) {
                fonts.push_back(std::move(path));
                held.push_back(std::move(answer));
                asked.notify_all();
                return;
            }
        }
        answer();
    }
    void hold() {
        std::lock_guard lock(m);
        holding = true;
        fonts.clear();
    }
    // Answers what was held; the answers are sent on the event loop, after whatever runs
    // there now.
    void let_go() {
        std::vector<std::function<void()>> answers;
        {
            std::lock_guard lock(m);
            holding = false;
            answers.swap(held);
        }
        for (auto& a : answers) a();
    }
    bool wait_for_a_font() {
        std::unique_lock lock(m);
        return asked.wait_for(lock, 20s, [&] { return !fonts.empty(); });
    }
    std::vector<std::string> asked_fonts() {
        std::lock_guard lock(m);
        return fonts;
    }
};
Requests& requests() {
    static Requests r;
    return r;
}

struct Program {
    std::filesystem::path home;
    std::shared_ptr<Gtk> gtk;
};

Program& program() {
    static Program* p = [] {
        auto* made = new Program;
        std::string tmpl = (std::filesystem::temp_directory_path() / "qk-lock-pages.XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        made->home = tmpl;
        return made;
    }();
    return *p;
}

// One runtime per process, started on first use with the program's own configuration.
Gtk& rt() {
    static bool started = [] {
        Program& p = program();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(program().home, ec);
        });
        auto config = qk::config::build_app_config(qk::config::embedded_asset_table());
        if (!config) {
            std::fprintf(stderr, "the program's configuration did not build: %s\n", config.error().text.c_str());
            std::abort();
        }
        if (!config->assets.entries.count("/overlay.html")) {
            std::fprintf(stderr, "the front-end is not embedded: build it first (make build)\n");
            std::abort();
        }
        Options o;
        o.config_home = p.home / "config";
        o.data_home = p.home / "data";
        o.exit_when_last_window_closes = false;
        o.on_request = [](std::string path, std::function<void()> answer) {
            requests().on_request(std::move(path), std::move(answer));
        };
        AppBuilder b;
        b.dispatcher = [](CommandRequest r, Responder out) { return answer(r, out); };
        auto g = Gtk::start(std::move(b), std::move(*config), o);
        if (!g) {
            std::fprintf(stderr, "the GTK runtime did not start: %s\n", g.error().text.c_str());
            std::abort();
        }
        p.gtk = *g;
        return true;
    }();
    (void)started;
    return *program().gtk;
}

// Resolves once every animation of the page that ends has ended.
const char* const kSettled =
    "await Promise.all(document.getAnimations()"
    ".filter((a) => a.effect.getComputedTiming().iterations !== Infinity).map((a) => a.finished));";

// Every refused resource, failed load, script error, unhandled rejection and console
// complaint of the page, from before its own scripts run.
const char* const kWatch = R"JS(
window.__problems = [];
const note = (text) => window.__problems.push(String(text));
document.addEventListener('securitypolicyviolation', (e) => note('refused: ' + e.violatedDirective + ' ' + e.blockedURI));
window.addEventListener('error', (e) => {
  if (e instanceof ErrorEvent) note('script error: ' + e.message);
  else note('failed to load: ' + (e.target && (e.target.src || e.target.href)));
}, true);
window.addEventListener('unhandledrejection', (e) => note('unhandled rejection: ' + e.reason));
for (const level of ['error', 'warn']) {
  const original = console[level].bind(console);
  console[level] = (...args) => { note(level + ': ' + args.join(' ')); original(...args); };
}
)JS";

Status open(WindowBuilder b) {
    b.initialization_scripts.insert(b.initialization_scripts.begin(), kWatch);
    auto loaded = std::make_shared<std::promise<void>>();
    auto done = loaded->get_future();
    auto once = std::make_shared<std::once_flag>();
    b.on_page_load = [loaded, once](Window, const PageLoadEvent& e) {
        if (e.kind == PageLoadKind::finished) std::call_once(*once, [&] { loaded->set_value(); });
    };
    std::string label = b.label;
    if (auto st = rt().build_window(std::move(b)); !st) return st;
    if (done.wait_for(20s) != std::future_status::ready) return fail("the page of " + label + " did not load");
    return Status::success();
}

Json eval(const std::string& label, const std::string& script) {
    auto r = rt().evaluate(label, script);
    EXPECT_TRUE(r.ok()) << label << ": " << r.error();
    return r.ok() ? *r : Json();
}

// Waits until `script` gives `expected` in the page of `label`; the last value seen otherwise.
Json until(const std::string& label, const std::string& script, const Json& expected) {
    Json seen;
    eventually([&] {
        auto r = rt().evaluate(label, script);
        seen = r.ok() ? *r : Json(r.error().text);
        return seen == expected;
    }, 15s);
    return seen;
}

// The page's problems once its fonts have settled.
const std::string kProblems = std::string(kFontsSettled) +
    "const fonts = [...document.fonts].filter((f) => f.status === 'error').map((f) => 'font failed: ' + f.family);"
    "const sheets = [...document.querySelectorAll('link[rel=stylesheet]')].filter((l) => !l.sheet).map((l) => 'sheet missing: ' + l.href);"
    "return [...window.__problems, ...fonts, ...sheets];";

Json problems(const std::string& label) { return eval(label, kProblems); }

// Whether the screen comes to show `colour` once the page's entrance has played out (a
// colour the page draws only when it has done its work); the last screen is kept as `name`.
bool screen_shows(const std::string& label, const std::string& name, xt::Pixel colour) {
    eval(label, std::string(kSettled) + "return true;");
    xt::Shot shot;
    bool shown = eventually([&] {
        shot = xt::grab_screen();
        for (int y = 0; y < shot.height; y += 3)
            for (int x = 0; x < shot.width; x += 3)
                if (xt::near(shot.at(x, y), colour, 6)) return true;
        return false;
    });
    xt::save_png(shot, artifacts_dir() / (name + ".png"));
    return shown;
}

// An island window as the program builds one: 480 x 96 while locked, grown by the
// island's scale.
WindowBuilder island(const std::string& label, double x, double width, double height, const char* prefs) {
    WindowBuilder b;
    b.label = label;
    b.page = "island.html";
    b.title = "Quellkey";
    b.inner_size = {width, height};
    b.position = LogicalPosition{x, 100};
    b.decorations = false;
    b.transparent = true;
    b.always_on_top = true;
    b.skip_taskbar = true;
    b.resizable = false;
    b.shadow = false;
    b.focused = false;
    b.visible_on_all_workspaces = true;
    b.initialization_scripts = {std::string("window.__QK_ISLAND = { platform: 'windows', notch: false, prefs: ") + prefs + " };"};
    return b;
}

class LockPages : public ::testing::Test {
protected:
    void TearDown() override {
        requests().let_go();
        for (auto& label : rt().window_labels())
            base::ignore_result(rt().close_window(label), "a window may have closed itself meanwhile");
        eventually([] { return rt().window_labels().empty(); });
    }
};

TEST_F(LockPages, TheOverlayCoversAMonitorAndFollowsTheLock) {
    auto monitors = rt().monitors();
    ASSERT_TRUE(monitors.ok() && !monitors->empty());
    const Monitor& m = monitors->front();
    WindowBuilder b;
    b.label = "overlay-0";
    b.page = "overlay.html";
    b.title = "Quellkey";
    b.inner_size = {m.size.width / m.scale_factor, m.size.height / m.scale_factor};
    b.position = LogicalPosition{0, 0};
    b.decorations = false;
    b.always_on_top = true;
    b.skip_taskbar = true;
    b.resizable = false;
    b.focused = true;
    ASSERT_TRUE(open(b).ok());

    EXPECT_EQ(until("overlay-0", "return [...document.querySelectorAll('#escape-keys kbd')].map((k) => k.textContent);",
                    Json{"Ctrl", "Alt", "U"}),
              (Json{"Ctrl", "Alt", "U"}));
    EXPECT_EQ(until("overlay-0", "return document.getElementById('time').textContent;", "1:42"), "1:42");
    // The program's events reach the page through the real bridge. The page subscribes only
    // after its first render, and an event sent before that is not for it: sent until seen.
    const Json expected{"0:08", true, "Tab"};
    Json seen;
    eventually([&] {
        // Sent again until the page shows them.
        base::ignore_result(rt().emit("lock-state", lock_state("locked", 8000, 120000)), "sent again");
        base::ignore_result(rt().emit("key-swallowed", Json{{"label", "Tab"}}), "sent again");
        auto r = rt().evaluate("overlay-0",
                               "return [document.getElementById('time').textContent,"
                               " document.getElementById('countdown').classList.contains('qk-overlay__timer--caution'),"
                               " document.querySelector('#keys .qk-key')?.textContent ?? null];");
        seen = r.ok() ? *r : Json(r.error().text);
        return seen == expected;
    }, 15s);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(problems("overlay-0"), Json::array());
    // On screen: the clock in the caution colour.
    EXPECT_TRUE(screen_shows("overlay-0", "lock-pages-overlay", xt::Pixel{0x7a, 0x5c, 0x00}));
}

TEST_F(LockPages, TheIslandIsDrawnOnATransparentWindowAtItsScale) {
    ASSERT_TRUE(open(island("island-0", 100, 480, 96, R"({"width":480.0,"radius":null,"scale":null,"layer":null})")).ok());
    ASSERT_TRUE(open(island("island-1", 640, 624, 124.8, R"({"width":480.0,"radius":null,"scale":1.3,"layer":null})")).ok());

    for (const char* label : {"island-0", "island-1"}) {
        EXPECT_EQ(until(label,
                        "return [document.getElementById('island').dataset.state, document.getElementById('sub').textContent,"
                        " document.querySelectorAll('#island .qk-glass').length];",
                        Json{"locked", "1:42 left \u00b7 Ctrl + Alt + U", 5}),
                  (Json{"locked", "1:42 left \u00b7 Ctrl + Alt + U", 5}))
            << label;
        EXPECT_EQ(problems(label), Json::array()) << label;
    }
    // Scaled by 1.3 the island still fills its window: 10 px at the sides and 16 px below,
    // grown by the scale.
    Json fit = until("island-1",
                     std::string(kSettled) +
                     "const b = document.getElementById('locked').getBoundingClientRect();"
                     "return [Math.round(b.left), Math.round(b.right), Math.round(b.bottom)];",
                     Json{13, 611, 104});
    EXPECT_EQ(fit, (Json{13, 611, 104}));

    // Around the bar the desktop shows through; inside it, the Windows look's dark bar.
    xt::Shot shot;
    auto drawn = [&] {
        shot = xt::grab_screen();
        xt::Pixel desktop = shot.at(5, 5);
        return xt::near(shot.at(102, 102), desktop) && xt::near(shot.at(100 + 240, 100 + 3), desktop) &&
               xt::near(shot.at(100 + 14, 100 + 40), xt::Pixel{0x1f, 0x1a, 0x16}, 10);
    };
    EXPECT_TRUE(eventually(drawn)) << "see lock-pages-island.png";
    xt::save_png(shot, artifacts_dir() / "lock-pages-island.png");
}

// A page's problems are read once every face the page asked for has arrived or failed,
// also a face it asks for after its fonts have settled once. Each case has the page ask for
// a face in the script that reads the problems, so the face's file cannot have arrived
// before they are read: a face on its way is no problem, a face that fails is one.
TEST_F(LockPages, TheProblemsCheckWaitsForAFaceOnItsWayAndNamesOneThatFails) {
    ASSERT_TRUE(open(island("island-0", 100, 480, 96, R"({"width":480.0,"radius":null,"scale":null,"layer":null})")).ok());
    struct Case {
        const char* what;
        const char* ask;
        Json expected;
    };
    const Case cases[] = {
        {"a face of the page's own style sheets that no text used yet",
         "const p = document.createElement('p'); p.textContent = 'Keyboard locked';"
         " p.style.fontFamily = \"'Onest Variable'\"; document.body.append(p); p.getBoundingClientRect();"
         " if (![...document.fonts].some((f) => f.family === 'Onest Variable' && f.status !== 'unloaded'))"
         "   throw new Error('the page asked for no Onest face');",
         Json::array()},
        {"a face whose file is no font",
         "const face = new FontFace('Not A Font', 'url(/island.html)'); document.fonts.add(face);"
         " face.load().catch(() => {});",
         Json{"font failed: Not A Font"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(eval("island-0", "await document.fonts.ready;" + std::string(c.ask) + kProblems), c.expected) << c.what;
}

// A lock's islands open together and ask for the same faces. The first page to ask for a font
// file starts its load, and the other page waits for that same load (one web process, one
// memory cache) instead of asking again. When the first island closes while the file is still
// on its way, the other island must still get the face and draw its text in it.
TEST_F(LockPages, AnIslandGetsTheFacesAClosedIslandWasLoading) {
    requests().hold();
    const char* const prefs = R"({"width":480.0,"radius":null,"scale":null,"layer":null})";
    auto first = island("island-0", 100, 480, 96, prefs);
    // The files go once the first island has gone: after its close has run on the loop.
    first.on_window_event = [](Window, const WindowEvent& e) {
        if (e.kind == WindowEvent::Kind::destroyed) requests().let_go();
    };
    ASSERT_TRUE(rt().build_window(std::move(first)).ok());
    ASSERT_TRUE(requests().wait_for_a_font()) << "the first island asked for no font";
    // The faces a page's text waits for, once the page shows the lock, kept in the page. A
    // face's status does not tell (one that swaps in reads "error" while on its way); its
    // `loaded` promise does: settled, it wins a race against one settled later.
    const char* const kWaiting =
        "if (document.getElementById('island').dataset.state !== 'locked') return [];"
        "document.body.getBoundingClientRect();"
        "const later = {};"
        "const waits = (f) => Promise.race([f.loaded, Promise.resolve(later)]).then((v) => v === later, () => false);"
        "const faces = [...document.fonts].filter((f) => f.status !== 'unloaded');"
        "const waiting = await Promise.all(faces.map(waits));"
        "window.__waiting = faces.filter((f, i) => waiting[i]);"
        "return window.__waiting.map((f) => f.family).sort();";
    auto waiting_in = [&](const std::string& label) {
        Json waiting;
        eventually([&] {
            auto r = rt().evaluate(label, kWaiting);
            waiting = r.ok() ? *r : Json::array();
            return !waiting.empty();
        }, 15s);
        return waiting;
    };
    const Json waiting = waiting_in("island-0");
    ASSERT_FALSE(waiting.empty()) << "the first island waits for no face";

    ASSERT_TRUE(open(island("island-1", 640, 480, 96, prefs)).ok());
    EXPECT_EQ(waiting_in("island-1"), waiting);
    // The second page shares the first one's loads: no font file was asked for twice.
    auto asked = requests().asked_fonts();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(std::adjacent_find(asked.begin(), asked.end()), asked.end()) << Json(asked).dump();

    ASSERT_TRUE(rt().close_window("island-0").ok());
    // Each face the second island was waiting for arrives or fails (one lost without either
    // shows as the script running out of time).
    Json faces = eval("island-1",
                      "await Promise.allSettled(window.__waiting.map((f) => f.loaded));"
                      "return window.__waiting.map((f) => f.family + ': ' + f.status).sort();");
    Json loaded = Json::array();
    for (const auto& family : waiting) loaded.push_back(family.get<std::string>() + ": loaded");
    EXPECT_EQ(faces, loaded);
    // Its text is drawn in them: each text on show measures as it does in its own face alone
    // (to a fraction of a pixel), and otherwise than in a fallback.
    Json drawn = eval("island-1", R"JS(
      const width = (text) => { const r = document.createRange(); r.selectNodeContents(text); return r.getBoundingClientRect().width; };
      const measure = (el, text, family) => {
        const own = el.style.fontFamily; el.style.fontFamily = family;
        const w = width(text); el.style.fontFamily = own; return w;
      };
      return [...document.querySelectorAll('#island *')].filter((el) => el.getClientRects().length).flatMap((el) => {
        const text = [...el.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
        if (!text) return [];
        const face = getComputedStyle(el).fontFamily.split(',')[0].trim();
        const alone = measure(el, text, face + ', serif');
        return [[text.textContent, face, Math.abs(width(text) - alone) < 0.5 && Math.abs(alone - measure(el, text, 'serif')) > 2]];
      });)JS");
    ASSERT_TRUE(drawn.is_array() && !drawn.empty()) << drawn.dump();
    for (const auto& text : drawn) EXPECT_TRUE(text[2].get<bool>()) << text.dump();
    EXPECT_EQ(problems("island-1"), Json::array());
}

TEST_F(LockPages, TheWelcomeTourStartsAndFinishes) {
    WindowBuilder b;
    b.label = "welcome";
    b.page = "welcome.html";
    b.title = "Welcome to Quellkey";
    b.inner_size = {520, 680};
    b.center = true;
    b.resizable = false;
    b.maximizable = false;
    b.background_colour = Colour{0xF7, 0xF3, 0xED, 255};
    ASSERT_TRUE(open(b).ok());
    EXPECT_EQ(until("welcome",
                    "return [document.getElementById('wl').dataset.live ?? null,"
                    " [...document.querySelectorAll('.wl__step')].map((s) => s.dataset.step)];",
                    Json{"true", {"intro", "exits", "defaults", "done"}}),
              (Json{"true", {"intro", "exits", "defaults", "done"}}));
    // On screen: the brand mark's clay.
    EXPECT_TRUE(screen_shows("welcome", "lock-pages-welcome", xt::Pixel{0xb4, 0x53, 0x2a}));
    EXPECT_EQ(problems("welcome"), Json::array());

    // Through to the end: Next on each step, the last one finishing the tour.
    for (const char* step : {"exits", "defaults", "done"}) {
        eval("welcome", "document.getElementById('next').click(); return true;");
        EXPECT_EQ(until("welcome", "return document.querySelector('.wl__step[data-state=active]').dataset.step;", step), step);
    }
    eval("welcome", "document.getElementById('next').click(); return true;");
    EXPECT_TRUE(eventually([] { return calls().has("welcome finish_welcome"); }));
    EXPECT_EQ(problems("welcome"), Json::array());
}

}  // namespace
}  // namespace qk::runtime::gtk::testing
