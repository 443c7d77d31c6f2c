// Windows as the window manager and the screen show them: every builder setting, sizes
// and positions, the events a window reports, dragging by the page's drag region.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "fixture.hpp"
#include "x_tools.hpp"

namespace qk::runtime::gtk::testing {
namespace {

using namespace std::chrono_literals;
namespace xt = qk::test::x;

const xt::Pixel kRed{255, 0, 0};

struct Unref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

unsigned long xid(const std::string& label) {
    auto id = runtime().x_window(label);
    return id.ok() ? *id : 0;
}

std::optional<xt::Geometry> geometry_of(const std::string& label) { return xt::geometry(xid(label)); }

bool geometry_is(const std::string& label, int x, int y, int w, int h) {
    auto g = geometry_of(label);
    return g && g->x == x && g->y == y && g->width == w && g->height == h;
}

std::string geometry_text(const std::string& label) {
    auto g = geometry_of(label);
    if (!g) return "no window";
    return std::to_string(g->x) + "," + std::to_string(g->y) + " " + std::to_string(g->width) + "x" +
           std::to_string(g->height);
}

// Records every window event and page load, in order, on the loop thread.
struct Recorder {
    std::mutex m;
    std::vector<std::string> seen;
    void add(std::string s) {
        std::lock_guard lock(m);
        seen.push_back(std::move(s));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(m);
        return seen;
    }
    bool contains(const std::string& s) {
        auto v = all();
        return has(v, s);
    }
};

std::string describe(const WindowEvent& e) {
    switch (e.kind) {
        case WindowEvent::Kind::focused: return e.focused ? "focused" : "focus-lost";
        case WindowEvent::Kind::moved: return "moved " + std::to_string(e.position.x) + "," + std::to_string(e.position.y);
        case WindowEvent::Kind::resized:
            return "resized " + std::to_string(e.size.width) + "x" + std::to_string(e.size.height);
        case WindowEvent::Kind::close_requested: return "close-requested";
        case WindowEvent::Kind::destroyed: return "destroyed";
        case WindowEvent::Kind::theme_changed: return "theme";
        case WindowEvent::Kind::scale_factor_changed: return "scale";
    }
    return "?";
}

WindowEventHandler record_into(std::shared_ptr<Recorder> r) {
    return [r](Window w, const WindowEvent& e) {
        r->add(describe(e) + (w.app().runtime().is_loop_thread() ? "" : " OFF-LOOP"));
    };
}

// What the views' policy is asked, and what it lets through. A navigation a page starts is
// only scheduled, and one let through starts its load later, in a web process of its own;
// so neither is read from the page. Asked is noted by a hook that runs before any handler;
// let through, by a handler connected after the runtime's own, which ends the emission when
// it refuses. Both run on the event loop's thread, within the one emission.
std::string navigation_uri(WebKitPolicyDecision* decision) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri ? uri : "";
}

struct Navigations {
    Recorder asked;
    Recorder let_through;
    guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    gulong hook = 0;

    static gboolean note_asked(GSignalInvocationHint*, guint n, const GValue* params, gpointer data) {
        if (n >= 3 && g_value_get_enum(&params[2]) == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            static_cast<Navigations*>(data)->asked.add(
                navigation_uri(WEBKIT_POLICY_DECISION(g_value_get_object(&params[1]))));
        return TRUE;  // stays for the next emission
    }
    static gboolean note_let_through(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            static_cast<Navigations*>(data)->let_through.add(navigation_uri(decision));
        return FALSE;  // the decision stays WebKit's
    }

    // Watches the views of the windows shown now, whose runtime handlers are connected already.
    Navigations() {
        hook = g_signal_add_emission_hook(signal, 0, &note_asked, this, nullptr);
        auto connected = runtime().app().run_on_main_thread_sync([this] {
            GList* windows = gtk_window_list_toplevels();
            for (GList* w = windows; w; w = w->next) {
                GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
                if (!gtk_widget_get_visible(GTK_WIDGET(w->data)) || !child || !WEBKIT_IS_WEB_VIEW(child)) continue;
                views.emplace_back(WEBKIT_WEB_VIEW(g_object_ref(child)),
                                   g_signal_connect(child, "decide-policy", G_CALLBACK(note_let_through), this));
            }
            g_list_free(windows);
        });
        EXPECT_TRUE(connected.ok() && !views.empty()) << "no window shows a page";
    }
    ~Navigations() {
        g_signal_remove_emission_hook(signal, hook);
        (void)runtime().app().run_on_main_thread_sync([this] {
            for (auto [view, handler] : views) {
                g_signal_handler_disconnect(view, handler);
                g_object_unref(view);
            }
        });
    }
    Navigations(const Navigations&) = delete;
    Navigations& operator=(const Navigations&) = delete;

    // Once this returns, every emission the loop began before it has ended.
    void after_the_loop() { (void)runtime().app().run_on_main_thread_sync([] {}); }

private:
    std::vector<std::pair<WebKitWebView*, gulong>> views;
};

class Windows : public ::testing::Test {
protected:
    void TearDown() override { close_all_windows(); }
};

// The panel's and islands' kind of window: borderless, see-through, above the others.
WindowBuilder overlay_window() {
    WindowBuilder b;
    b.label = "overlay-0";
    b.page = "transparent.html";
    b.inner_size = {300, 200};
    b.position = LogicalPosition{100, 120};
    b.decorations = false;
    b.transparent = true;
    b.always_on_top = true;
    b.skip_taskbar = true;
    b.resizable = false;
    b.shadow = false;
    b.focused = false;
    b.visible_on_all_workspaces = true;
    return b;
}

TEST_F(Windows, ATransparentUndecoratedKeepAboveWindowRenders) {
    ASSERT_TRUE(open_window(overlay_window()).ok());
    // An ordinary window opened later, partly under the overlay and focused.
    WindowBuilder normal;
    normal.label = "main";
    normal.inner_size = {300, 200};
    normal.position = LogicalPosition{200, 180};
    ASSERT_TRUE(open_window(normal).ok());
    ASSERT_TRUE(eventually([] { return geometry_is("overlay-0", 100, 120, 300, 200); }));

    // The box is at (50, 40) in the page, 100 x 60: on screen (150, 160) to (249, 219).
    // The desktop is one plain colour; a corner far from every window shows it.
    xt::Shot shot;
    xt::Pixel kRoot;
    auto saved = [&] { xt::save_png(shot, artifacts_dir() / "transparent-window.png"); };
    ASSERT_TRUE(eventually([&] {
        shot = xt::grab_screen();
        saved();
        kRoot = shot.at(5, 5);
        return !xt::near(kRoot, kRed) && !xt::near(kRoot, xt::Pixel{255, 255, 255}) && xt::near(shot.at(200, 190), kRed) && xt::near(shot.at(110, 130), kRoot) &&
               !xt::near(shot.at(380, 300), kRoot);
    })) << "screen never showed the page (see transparent-window.png)";
    xt::save_png(shot, artifacts_dir() / "transparent-window.png");

    EXPECT_TRUE(xt::near(shot.at(150, 160), kRed));
    EXPECT_TRUE(xt::near(shot.at(249, 219), kRed));
    // Transparent page and window: the desktop shows through, right up to the box.
    EXPECT_TRUE(xt::near(shot.at(149, 160), kRoot));
    EXPECT_TRUE(xt::near(shot.at(150, 159), kRoot));
    EXPECT_TRUE(xt::near(shot.at(101, 121), kRoot)) << "no frame or shadow at the window's corner";
    EXPECT_TRUE(xt::near(shot.at(398, 318), kRoot) || !xt::near(shot.at(398, 318), kRed));
    // Keep-above: where the later, focused window lies under the overlay, the box still
    // covers it, and the overlay's transparent part shows that window through.
    EXPECT_TRUE(xt::near(shot.at(240, 210), kRed));
    xt::Pixel under = shot.at(350, 300);  // overlay's transparent area over "main"
    EXPECT_FALSE(xt::near(under, kRoot)) << "the window below should show through";
    EXPECT_FALSE(xt::near(under, kRed));

    unsigned long id = xid("overlay-0");
    auto state = xt::wm_state(id);
    for (const char* s : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
        EXPECT_TRUE(has(state, s)) << s;
    // On every workspace: openbox says so with the desktop number "all".
    EXPECT_TRUE(has(state, "_NET_WM_STATE_STICKY") || xt::desktop(id) == 0xFFFFFFFFUL);
    auto extents = xt::frame_extents(id);
    ASSERT_TRUE(extents.has_value());
    EXPECT_EQ(*extents, (std::vector<long>{0, 0, 0, 0})) << "undecorated: no frame";
    EXPECT_FALSE(has(xt::allowed_actions(id), "_NET_WM_ACTION_RESIZE"));
    EXPECT_NE(xt::focused_window(), id) << "built without taking the focus";
    EXPECT_EQ(xt::focused_window(), xid("main"));
}

TEST_F(Windows, ADecoratedWindowGetsAFrameAndKeepsItsSettings) {
    WindowBuilder b;
    b.label = "welcome";
    b.title = "Welcome to Quellkey";
    b.inner_size = {260, 180};
    b.position = LogicalPosition{300, 150};
    b.resizable = false;
    b.maximizable = false;
    b.background_colour = Colour{0xF7, 0xF3, 0xED, 255};
    ASSERT_TRUE(open_window(b).ok());
    unsigned long id = xid("welcome");
    std::optional<std::vector<long>> extents;
    ASSERT_TRUE(eventually([&] { return (extents = xt::frame_extents(id)) && (*extents)[2] > 0; }));
    // The position is the frame's: the content starts inside it.
    ASSERT_TRUE(eventually([&] {
        return geometry_is("welcome", 300 + static_cast<int>((*extents)[0]), 150 + static_cast<int>((*extents)[2]),
                           260, 180);
    }));
    auto actions = xt::allowed_actions(id);
    EXPECT_FALSE(has(actions, "_NET_WM_ACTION_MAXIMIZE_HORZ"));
    EXPECT_FALSE(has(actions, "_NET_WM_ACTION_RESIZE"));
    EXPECT_TRUE(has(actions, "_NET_WM_ACTION_CLOSE"));
    auto outer = runtime().window_outer_size("welcome");
    ASSERT_TRUE(outer.ok());
    EXPECT_EQ(outer->width, static_cast<std::uint32_t>(260 + (*extents)[0] + (*extents)[1]));
    EXPECT_EQ(outer->height, static_cast<std::uint32_t>(180 + (*extents)[2] + (*extents)[3]));
}

TEST_F(Windows, SizeAndPositionChangesAreAppliedAndReported) {
    auto rec = std::make_shared<Recorder>();
    WindowBuilder b = overlay_window();
    b.on_window_event = record_into(rec);
    ASSERT_TRUE(open_window(b).ok());
    ASSERT_TRUE(eventually([] { return geometry_is("overlay-0", 100, 120, 300, 200); }));
    // Not resizable by the user, but the program may resize it (islands do).
    ASSERT_TRUE(runtime().set_window_size("overlay-0", {240, 150}).ok());
    ASSERT_TRUE(runtime().set_window_position("overlay-0", LogicalPosition{320.4, 210.6}).ok());
    ASSERT_TRUE(eventually([] { return geometry_is("overlay-0", 320, 211, 240, 150); })) << geometry_text("overlay-0");
    ASSERT_TRUE(runtime().set_window_position("overlay-0", PhysicalPosition{40, 30}).ok());
    ASSERT_TRUE(eventually([] { return geometry_is("overlay-0", 40, 30, 240, 150); })) << geometry_text("overlay-0");
    EXPECT_TRUE(eventually([&] { return rec->contains("resized 240x150") && rec->contains("moved 40,30"); }));
    EXPECT_TRUE(rec->contains("moved 320,211"));
    for (auto& s : rec->all()) EXPECT_EQ(s.find("OFF-LOOP"), std::string::npos) << s;
    auto outer = runtime().window_outer_size("overlay-0");
    ASSERT_TRUE(outer.ok());
    EXPECT_EQ(*outer, (PhysicalSize{240, 150}));
    EXPECT_EQ(runtime().window_scale_factor("overlay-0").value_or(0), 1.0);
    // Invalid sizes are refused, not applied.
    EXPECT_FALSE(runtime().set_window_size("overlay-0", {0, 10}).ok());
    EXPECT_EQ(runtime().set_window_size("nobody", {10, 10}).error(), "window not found: nobody");
}

TEST_F(Windows, FocusShowHideAndCloseAreReported) {
    auto main_rec = std::make_shared<Recorder>();
    WindowBuilder a;
    a.label = "main";
    a.inner_size = {200, 150};
    a.position = LogicalPosition{50, 50};
    a.on_window_event = record_into(main_rec);
    ASSERT_TRUE(open_window(a).ok());
    ASSERT_TRUE(eventually([&] { return main_rec->contains("focused"); }));

    WindowBuilder c;
    c.label = "welcome";
    c.inner_size = {200, 150};
    c.position = LogicalPosition{400, 50};
    c.visible = false;
    ASSERT_TRUE(open_window(c).ok());
    EXPECT_FALSE(runtime().window_is_visible("welcome").value_or(true));
    ASSERT_TRUE(runtime().show_window("welcome").ok());
    ASSERT_TRUE(runtime().focus_window("welcome").ok());
    EXPECT_TRUE(runtime().window_is_visible("welcome").value_or(false));
    // The panel hides on this: the focus went to another window.
    EXPECT_TRUE(eventually([&] { return main_rec->contains("focus-lost"); }));
    EXPECT_TRUE(eventually([&] { return xt::focused_window() == xid("welcome"); }));
    ASSERT_TRUE(runtime().hide_window("welcome").ok());
    EXPECT_FALSE(runtime().window_is_visible("welcome").value_or(true));

    // Closed by the program: the close request, then the window goes.
    auto labels = runtime().window_labels();
    EXPECT_EQ(labels, (std::vector<std::string>{"main", "welcome"}));
    ASSERT_TRUE(runtime().close_window("main").ok());
    ASSERT_TRUE(eventually([&] { return main_rec->contains("destroyed"); }));
    auto seen = main_rec->all();
    auto req = std::find(seen.begin(), seen.end(), "close-requested");
    auto gone = std::find(seen.begin(), seen.end(), "destroyed");
    EXPECT_TRUE(req != seen.end() && req < gone);
    EXPECT_FALSE(runtime().has_window("main"));
    EXPECT_EQ(runtime().close_window("main").error(), "window not found: main");
}

TEST_F(Windows, TheUsersCloseIsReportedAndNeverPrevented) {
    auto rec = std::make_shared<Recorder>();
    WindowBuilder b;
    b.label = "welcome";
    b.inner_size = {200, 150};
    ASSERT_TRUE(open_window(b).ok());
    ASSERT_TRUE(runtime().set_window_event_handler("welcome", record_into(rec)).ok());
    xt::request_close(xid("welcome"));
    ASSERT_TRUE(eventually([&] { return rec->contains("destroyed"); }));
    EXPECT_TRUE(rec->contains("close-requested"));
    EXPECT_FALSE(runtime().has_window("welcome"));
}

// A closed window's view stays while its page still loads a file, since another page may wait
// for that very load (pages share loads in flight), and goes once its loads have ended. Its
// last load can end and its page start another within one turn of the loop, before the
// view is let go: the view stays for the new load too. The loads are the view's own reports
// of a file's load starting and ending, made on the loop in the order WebKit makes them.
TEST_F(Windows, AClosedWindowsViewStaysForALoadItsPageStartsAsItsLastOneEnds) {
    WindowBuilder b;
    b.label = "main";
    b.title = "keeps its loads";
    b.inner_size = {200, 150};
    ASSERT_TRUE(open_window(b).ok());

    struct Kept {
        GWeakRef view;
        Owned<WebKitWebResource> first{WEBKIT_WEB_RESOURCE(g_object_new(WEBKIT_TYPE_WEB_RESOURCE, nullptr))};
        Owned<WebKitWebResource> second{WEBKIT_WEB_RESOURCE(g_object_new(WEBKIT_TYPE_WEB_RESOURCE, nullptr))};
        Owned<WebKitURIRequest> request{webkit_uri_request_new("app://localhost/assets/face.woff2")};
        Kept() { g_weak_ref_init(&view, nullptr); }
        ~Kept() { g_weak_ref_clear(&view); }
        bool view_alive() {
            GObject* v = static_cast<GObject*>(g_weak_ref_get(&view));
            if (v) g_object_unref(v);
            return v != nullptr;
        }
        void starts(WebKitWebResource* r) {
            GObject* v = static_cast<GObject*>(g_weak_ref_get(&view));
            ASSERT_NE(v, nullptr);
            g_signal_emit_by_name(v, "resource-load-started", r, request.get());
            g_object_unref(v);
        }
    };
    Kept kept;
    bool closed_out_of_window = false;
    ASSERT_TRUE(app().run_on_main_thread_sync([&] {
                        GList* windows = gtk_window_list_toplevels();
                        GtkWidget* window = nullptr;
                        for (GList* w = windows; w; w = w->next)
                            if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(w->data)), "keeps its loads") == 0)
                                window = GTK_WIDGET(w->data);
                        g_list_free(windows);
                        ASSERT_NE(window, nullptr);
                        GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
                        ASSERT_TRUE(view && WEBKIT_IS_WEB_VIEW(view));
                        g_weak_ref_set(&kept.view, view);
                        kept.starts(kept.first.get());
                        // Closed as the window manager closes it: at once, on the loop.
                        gtk_widget_destroy(window);
                        closed_out_of_window = kept.view_alive();
                        // The last load ends, and the page starts another, in one turn.
                        g_signal_emit_by_name(kept.first.get(), "finished");
                        kept.starts(kept.second.get());
                    })
                    .ok());
    ASSERT_TRUE(closed_out_of_window) << "the view of a page still loading went with its window";
    ASSERT_FALSE(runtime().has_window("main"));
    // Whatever the end of the first load left to do on the loop has been done now.
    bool alive_during_second = false;
    ASSERT_TRUE(app().run_on_main_thread_sync([&] { alive_during_second = kept.view_alive(); }).ok());
    EXPECT_TRUE(alive_during_second) << "the view went while its page still loaded a file";

    ASSERT_TRUE(app().run_on_main_thread_sync([&] { g_signal_emit_by_name(kept.second.get(), "finished"); }).ok());
    bool alive_after = true;
    ASSERT_TRUE(app().run_on_main_thread_sync([&] { alive_after = kept.view_alive(); }).ok());
    EXPECT_FALSE(alive_after) << "the view stayed after its page's loads had ended";
    // WebKit's objects go on the loop, where the runtime's handlers were connected to them.
    ASSERT_TRUE(app().run_on_main_thread_sync([&] {
                        kept.first.reset();
                        kept.second.reset();
                        kept.request.reset();
                    })
                    .ok());
}

TEST_F(Windows, InitScriptsRunFirstAndInTheMainFrameOnly) {
    auto loads = std::make_shared<Recorder>();
    WindowBuilder b;
    b.label = "main";
    b.page = "frame.html";
    b.inner_size = {300, 200};
    b.initialization_scripts = {"window.__QK_SHELL = 'panel'; (window.__order = window.__order || []).push('init');"};
    b.on_page_load = [loads](Window w, const PageLoadEvent& e) {
        loads->add(std::string(e.kind == PageLoadKind::started ? "started " : "finished ") + e.url + " " + w.label());
    };
    ASSERT_TRUE(open_window(b).ok());
    auto order = runtime().evaluate("main", "return [window.__order, window.__QK_SHELL];");
    ASSERT_TRUE(order.ok()) << order.error();
    EXPECT_EQ(*order, (Json{{"init", "page"}, "panel"}));
    Json inner;
    ASSERT_TRUE(eventually([&] {
        auto r = runtime().evaluate("main",
                                    "const w = document.getElementById('inner').contentWindow;"
                                    "return [w.__innerRan === true, w.__innerSawRuntime, w.__innerSawInit];");
        return r.ok() && (inner = *r)[0] == true;
    }));
    EXPECT_EQ(inner, (Json{true, false, false}));
    EXPECT_EQ(loads->all(), (std::vector<std::string>{"started quellkey://localhost/frame.html main",
                                                      "finished quellkey://localhost/frame.html main"}));
}

TEST_F(Windows, PagesComeOnlyFromTheAssetTableUnderThePolicy) {
    auto loads = std::make_shared<Recorder>();
    WindowBuilder b;
    b.on_page_load = [loads](Window, const PageLoadEvent& e) {
        loads->add(std::string(e.kind == PageLoadKind::started ? "started " : "finished ") + e.url);
    };
    b.label = "welcome";
    b.page = "csp";  // served as /csp.html
    b.inner_size = {300, 200};
    b.initialization_scripts = {
        "window.__violations = [];"
        "document.addEventListener('securitypolicyviolation',"
        " (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));"};
    ASSERT_TRUE(open_window(b).ok());
    Json r;
    ASSERT_TRUE(eventually([&] {
        auto v = runtime().evaluate("welcome",
                                    "return [location.href, window.__cspScriptRan === true, window.__inlineRan === true,"
                                    " window.__evalRan, await window.__fetched,"
                                    " getComputedStyle(document.getElementById('styled')).color,"
                                    " document.getElementById('img').naturalWidth, window.__violations];");
        return v.ok() && (r = *v)[1] == true && r[7].size() >= 4;
    })) << r.dump();
    EXPECT_EQ(r[0], "quellkey://localhost/csp");
    EXPECT_EQ(r[2], false) << "an inline script is refused";
    EXPECT_EQ(r[3], false) << "eval is refused";
    EXPECT_EQ(r[4], "refused") << "a connection to another origin is refused";
    EXPECT_EQ(r[5], "rgb(1, 2, 3)") << "inline style attributes work";
    EXPECT_EQ(r[6], 1) << "data: images load";
    std::string violations = r[7].dump();
    EXPECT_NE(violations.find("https://example.invalid/remote.js"), std::string::npos) << violations;
    EXPECT_NE(violations.find("inline"), std::string::npos) << violations;

    // The policy travels as the page's header, with the script hashes added.
    auto header = runtime().evaluate("welcome", "return (await fetch('/index.html')).headers.get('Content-Security-Policy');");
    ASSERT_TRUE(header.ok()) << header.error();
    EXPECT_EQ(header->get<std::string>().rfind("default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
                                               "img-src 'self' data:; script-src 'self' 'sha256-",
                                               0),
              0u)
        << *header;

    // Unknown paths fall back to the default page; other origins are never loaded.
    ASSERT_TRUE(runtime().evaluate("welcome", "location.href = '/no/such/page'; return true;").ok());
    ASSERT_TRUE(eventually([&] {
        auto v = runtime().evaluate("welcome", "return document.getElementById('text')?.textContent ?? null;");
        return v.ok() && *v == "fixture";
    }));
    Navigations navigations;
    ASSERT_TRUE(runtime().evaluate("welcome", "window.__stay = 1; location.href = 'https://example.invalid/'; return true;").ok());
    ASSERT_TRUE(eventually([&] { return navigations.asked.contains("https://example.invalid/"); }))
        << "the navigation was never put to the policy";
    navigations.after_the_loop();
    EXPECT_EQ(navigations.let_through.all(), std::vector<std::string>{});
    for (const auto& load : loads->all()) EXPECT_EQ(load.rfind("started https://", 0), std::string::npos) << load;
    auto stayed = runtime().evaluate("welcome", "return [window.__stay, location.protocol];");
    ASSERT_TRUE(stayed.ok()) << stayed.error();
    EXPECT_EQ(*stayed, (Json{1, "quellkey:"}));
}

// What the page of a drag test gets, noted from before its own scripts run: pointer moves
// with the button held, releases, and second presses of a double click. The drag region's
// own handler, added later, acts in the same dispatch as the note.
const char* const kNotePointer = R"JS(window.__noted = { held: 0, up: 0, double: 0 };
addEventListener('mousemove', (e) => { if (e.buttons & 1) window.__noted.held++; }, true);
addEventListener('mouseup', () => window.__noted.up++, true);
addEventListener('mousedown', (e) => { if (e.detail === 2) window.__noted.double++; }, true);
)JS";

const xt::Pixel kStrip{120, 120, 120};  // drag.html's strip, a little darker than the desktop's grey
const xt::Pixel kChild{0, 0, 200};

class Dragging : public Windows {
protected:
    void open(bool resizable) {
        WindowBuilder b;
        b.label = "welcome";
        b.page = "drag.html";
        b.inner_size = {300, 200};
        b.position = LogicalPosition{200, 200};
        b.decorations = false;
        b.resizable = resizable;
        b.initialization_scripts = {kNotePointer};
        ASSERT_TRUE(open_window(b).ok());
        ASSERT_TRUE(eventually([] { return geometry_is("welcome", 200, 200, 300, 200); }));
        // Pressed on once the page shows: its strip and the strip's child on the screen.
        ASSERT_TRUE(eventually([] { return page_shows(220, 215, 480, 220); })) << "the page never showed";
    }
    // Whether the screen shows the strip at (x, y) and its child at (cx, cy).
    static bool page_shows(int x, int y, int cx, int cy) {
        xt::Shot shot = xt::grab_screen();
        return xt::near(shot.at(x, y), kStrip, 4) && xt::near(shot.at(cx, cy), kChild);
    }
    static int noted(const std::string& what) {
        auto r = runtime().evaluate("welcome", "return window.__noted." + what + ";");
        return r.ok() && r->is_number_integer() ? r->get<int>() : -1;
    }
    // Once it answers, the native side has had every command the page sent before.
    static bool echoed() { return runtime().evaluate("welcome", "return await __QK_RUNTIME__.invoke('echo', {});").ok(); }

    // Presses at (x, y) and nudges the pointer by 3 px: on the strip the drag starts there.
    // Returns once the page has had the nudge and the native side whatever the page asked
    // of it, before the pointer moves on.
    static ::testing::AssertionResult press_and_nudge(int x, int y) {
        const int held = noted("held");
        xt::move_pointer(x, y);
        xt::press(1);
        xt::move_pointer(x + 3, y + 3);
        if (!eventually([&] { return noted("held") > held; })) return ::testing::AssertionFailure() << "the page never had the nudge";
        if (!echoed()) return ::testing::AssertionFailure() << "the page's commands were not answered";
        return ::testing::AssertionSuccess();
    }
    // Moves the pointer on from the nudge to (x + dx, y + dy), as a hand does.
    static void move_on(int x, int y, int dx, int dy) {
        for (int i = 1; i <= 10; ++i) {
            xt::move_pointer(x + 3 + (dx - 3) * i / 10, y + 3 + (dy - 3) * i / 10);
            std::this_thread::sleep_for(30ms);
        }
    }
    // A drag on the strip: the window manager takes it over and the window follows the
    // pointer from the nudge on, to (to_x, to_y); then the button is let go. A window manager
    // that takes over only after the last move is given that move again.
    static ::testing::AssertionResult drag(int x, int y, int dx, int dy, int to_x, int to_y) {
        auto pressed = press_and_nudge(x, y);
        if (!pressed) return pressed;
        const auto from = geometry_of("welcome");
        move_on(x, y, dx, dy);
        const bool followed = eventually([&] {
            auto g = geometry_of("welcome");
            if (g && g->x == to_x && g->y == to_y) return true;
            if (g && from && g->x == from->x && g->y == from->y) {
                xt::move_pointer(x + dx + 1, y + dy);
                xt::move_pointer(x + dx, y + dy);
            }
            return false;
        });
        xt::release(1);
        if (!followed) return ::testing::AssertionFailure() << "the window did not follow: " << geometry_text("welcome");
        return ::testing::AssertionSuccess();
    }
    // A drag that must leave the window where it is: the page has every event of it, up to
    // the release, and so no window manager took the pointer from it.
    static ::testing::AssertionResult drag_in_place(int x, int y, int dx, int dy) {
        auto pressed = press_and_nudge(x, y);
        if (!pressed) return pressed;
        const int up = noted("up");
        move_on(x, y, dx, dy);
        xt::release(1);
        if (!eventually([&] { return noted("up") > up; }))
            return ::testing::AssertionFailure() << "the page never had the release: " << geometry_text("welcome");
        return ::testing::AssertionSuccess();
    }
    // Two clicks at a person's pace.
    static void double_click(int x, int y) {
        xt::move_pointer(x, y);
        for (int i = 0; i < 2; ++i) {
            xt::press(1);
            xt::release(1);
            std::this_thread::sleep_for(60ms);
        }
    }
    static bool maximized() {
        auto s = xt::wm_state(xid("welcome"));
        return has(s, "_NET_WM_STATE_MAXIMIZED_VERT") && has(s, "_NET_WM_STATE_MAXIMIZED_HORZ");
    }
};

TEST_F(Dragging, TheDragRegionMovesTheWindowAndItsChildrenDoNot) {
    open(false);
    ASSERT_TRUE(drag(220, 215, 123, 83, 320, 280));  // on the strip
    ASSERT_TRUE(eventually([] { return geometry_is("welcome", 320, 280, 300, 200); })) << geometry_text("welcome");
    ASSERT_TRUE(drag_in_place(320 + 300 - 20, 280 + 20, 100, 100));  // on the strip's child
    EXPECT_TRUE(geometry_is("welcome", 320, 280, 300, 200)) << geometry_text("welcome");
    ASSERT_TRUE(drag_in_place(320 + 150, 280 + 150, 100, 100));  // below the strip
    EXPECT_TRUE(geometry_is("welcome", 320, 280, 300, 200)) << geometry_text("welcome");
}

TEST_F(Dragging, ADoubleClickTogglesMaximisedWhenTheWindowMayBeResized) {
    open(true);
    double_click(260, 215);
    ASSERT_TRUE(eventually(maximized));
    // The strip, now across the top of the screen, once the page shows at its new size.
    ASSERT_TRUE(eventually([] { return page_shows(100, 15, 1260, 20); })) << "the maximised page never showed";
    double_click(100, 15);
    ASSERT_TRUE(eventually([] { return !maximized(); }));
}

TEST_F(Dragging, ADoubleClickLeavesAFixedSizeWindowAlone) {
    open(false);
    double_click(260, 215);
    // The page had the double click, and the native side whatever the page asked for it.
    // The window manager has the window's requests in order: once it has moved the window
    // as the program asks next, it has had any request before.
    ASSERT_TRUE(eventually([] { return noted("double") == 1; }));
    ASSERT_TRUE(echoed());
    ASSERT_TRUE(runtime().set_window_position("welcome", LogicalPosition{240, 230}).ok());
    EXPECT_TRUE(eventually([] { return geometry_is("welcome", 240, 230, 300, 200); })) << geometry_text("welcome");
    EXPECT_FALSE(maximized());
}

}  // namespace
}  // namespace qk::runtime::gtk::testing
