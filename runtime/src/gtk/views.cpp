// The windows' web views. Every view shares one web content process: a new view is made
// related to the view of the oldest open window, so a window costs a few megabytes
// instead of a process of its own. When that process ends (a crash, a kill, the memory
// limit), every view is built again in its window, again sharing one fresh process, and
// loads its page anew: the window's initialization scripts run again and the page picks
// up its state the way it does at any load. The same rebuild renews the pages on request
// once no window is on screen, since the engine keeps part of every page its process has
// shown until that process ends; a window shown while its page loads again comes on screen
// once that page has loaded, or after a bound. A closed window's view whose page is still
// loading files is kept off screen until those loads end (see keep_view_while_loading).

#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "base/thread.hpp"
#include "guard.hpp"
#include "impl.hpp"

namespace qk::runtime::gtk {
namespace {

// How long a closed window's view may wait for its page's loads: a stalled one cannot keep
// a page alive for longer.
constexpr guint kKeptViewCapMs = 5000;

// The loads of a view's page that have started and not ended, as WebKit reports them to
// this process. The view's own object data: it lives as long as the view, also after the
// view's window has gone.
struct ViewLoads {
    Gtk::Impl* owner = nullptr;
    std::vector<GObjectPtr<WebKitWebResource>> in_flight;
    std::uint64_t kept = 0;  // the view's serial among the kept views, while it is one

    explicit ViewLoads(Gtk::Impl* o) : owner(o) {}
    ViewLoads(const ViewLoads&) = delete;
    ViewLoads& operator=(const ViewLoads&) = delete;
    ~ViewLoads() { forget_all(); }
    void forget(WebKitWebResource* resource) {
        g_signal_handlers_disconnect_by_data(resource, this);
        std::erase_if(in_flight, [&](const GObjectPtr<WebKitWebResource>& r) { return r.get() == resource; });
    }
    void forget_all() {
        for (const auto& r : in_flight) g_signal_handlers_disconnect_by_data(r.get(), this);
        in_flight.clear();
    }
};

constexpr const char* kLoadsKey = "qk-view-loads";

ViewLoads* loads_of(WebKitWebView* view) { return static_cast<ViewLoads*>(g_object_get_data(G_OBJECT(view), kLoadsKey)); }

ViewLoads* loads_of(const KeptView& kept) { return loads_of(WEBKIT_WEB_VIEW(kept.view.get())); }

// Lets a kept view go, on its own turn of the loop: never inside one of the view's own
// signals, which WebKit emits while it handles the view's messages.
void let_go_soon(ViewLoads& loads) {
    if (!loads.kept) return;
    Gtk::Impl& d = *loads.owner;
    // Refused only once the loop has ended, when every kept view has gone already.
    d.queue.post([&d, kept = loads.kept] {
        auto it = d.kept_views.find(kept);
        if (it == d.kept_views.end()) return;
        // The page may have started a load since this was asked for, in the same turn of
        // the loop, and another page may be waiting for it already: the view stays for that
        // one too (the cap still ends its wait), and its end asks again.
        if (ViewLoads* now = loads_of(it->second); now && !now->in_flight.empty()) return;
        d.kept_views.erase(it);
        renew_pages_soon(d);
    });
}

void loads_ended(ViewLoads& loads, WebKitWebResource* resource) {
    loads.forget(resource);
    if (loads.in_flight.empty()) let_go_soon(loads);
}

void on_resource_finished(WebKitWebResource* resource, gpointer data) {
    guarded("a finished load", [&] { loads_ended(*static_cast<ViewLoads*>(data), resource); });
}

void on_resource_failed(WebKitWebResource* resource, GError*, gpointer data) {
    guarded("a failed load", [&] { loads_ended(*static_cast<ViewLoads*>(data), resource); });
}

void on_resource_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
    guarded("a starting load", [&] {
        auto& loads = *static_cast<ViewLoads*>(data);
        loads.in_flight.push_back(GObjectPtr<WebKitWebResource>(static_cast<WebKitWebResource*>(g_object_ref(resource))));
        g_signal_connect(resource, "finished", G_CALLBACK(on_resource_finished), &loads);
        g_signal_connect(resource, "failed", G_CALLBACK(on_resource_failed), &loads);
    });
}

void on_loads_page_load(WebKitWebView*, WebKitLoadEvent load, gpointer data) {
    guarded("a page load", [&] {
        if (load != WEBKIT_LOAD_STARTED) return;
        // WebKit forgets the loads of the page that was there and reports no end of them.
        auto& loads = *static_cast<ViewLoads*>(data);
        loads.forget_all();
        let_go_soon(loads);
    });
}

void on_loads_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    // Its loads ended with the process.
    guarded("a web process ending", [&] {
        auto& loads = *static_cast<ViewLoads*>(data);
        loads.forget_all();
        let_go_soon(loads);
    });
}

gboolean on_kept_view_cap(gpointer data) {
    return guarded<gboolean>("a kept view", G_SOURCE_REMOVE, [&] {
        auto& loads = *static_cast<ViewLoads*>(data);
        Gtk::Impl& d = *loads.owner;
        // Destroys the view, and `loads` with it.
        d.kept_views.erase(loads.kept);
        renew_pages_soon(d);
        return G_SOURCE_REMOVE;
    });
}

GdkRGBA rgba(const Colour& c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

void on_load(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
    guarded("a page load", [&] {
        auto* w = static_cast<WindowState*>(data);
        // The old page lives until the new document commits (a navigation may still fail, be
        // cancelled or turn into a download), and the commit comes before any script of the
        // new document runs: its listeners go exactly then.
        if (load == WEBKIT_LOAD_COMMITTED) w->listeners.clear();
        if (load != WEBKIT_LOAD_STARTED && load != WEBKIT_LOAD_FINISHED) return;
        // Shown now, before the handler: it sees the window as the user does.
        if (load == WEBKIT_LOAD_FINISHED) page_loaded_again(*w);
        if (!w->on_page_load) return;
        const char* uri = webkit_web_view_get_uri(view);
        PageLoadEvent e{load == WEBKIT_LOAD_STARTED ? PageLoadKind::started : PageLoadKind::finished,
                        uri ? uri : ""};
        PageLoadHandler handler = w->on_page_load;
        handler(Window(w->owner->app(), w->label), e);
    });
}

// The views show the embedded pages and nothing else: any navigation elsewhere, and any
// new window, is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    return guarded<gboolean>("a navigation", TRUE, [&]() -> gboolean {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        std::string_view u = uri ? uri : "";
        if (is_app_uri(u) || u == "about:blank") return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    });
}

const char* ending_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "went over its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended";
    }
    return "ended";
}

void on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    guarded("a web process ending", [&] {
        auto* w = static_cast<WindowState*>(data);
        Gtk::Impl& d = *w->owner;
        w->view_process_ended = true;
        w->listeners.clear();  // the page that made them is gone
        // Every view of the shared process hears this; the pages are rebuilt once, after
        // all of them have heard it.
        if (d.web_process_lost) return;
        d.web_process_lost = true;
        std::string why = ending_text(reason);
        // Refused only once the loop has ended, when no page is left to reload.
        d.queue.post([&d, why] { reload_pages(d, why); });
    });
}

// The view of the oldest open window whose web process still runs: a new view joins that
// process. None when there is no such window.
WebKitWebView* shared_view(Gtk::Impl& d) {
    for (const auto& label : d.window_order) {
        WindowState* w = d.window(label);
        if (w && !w->destroyed && w->view && !w->view_process_ended) return w->view;
    }
    return nullptr;
}

// Builds the view, puts it in the window and loads `uri`. `related`: the view whose
// process it joins; none starts a process of its own.
void build_view(Gtk::Impl& d, WindowState& st, WebKitWebView* related, const std::string& uri) {
    WebKitSettings* settings = webkit_settings_new();
    auto owned_settings = adopt(settings);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, rendering_policy(st.transparent));

    gpointer made = related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                           "user-content-manager", st.content.get(), nullptr)
                            : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", d.web_context.get(), "settings",
                                           settings, "user-content-manager", st.content.get(), nullptr);
    st.view = WEBKIT_WEB_VIEW(made);
    st.view_process_ended = false;
    if (st.transparent || st.background) {
        GdkRGBA bg = st.transparent ? rgba(st.background.value_or(Colour{0, 0, 0, 0}))
                                    : rgba(Colour{st.background->r, st.background->g, st.background->b, 255});
        webkit_web_view_set_background_color(st.view, &bg);
    }
    g_signal_connect(st.view, "load-changed", G_CALLBACK(on_load), &st);
    // Also while the view is kept after its window closed: no data of the window's.
    g_signal_connect(st.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(st.view, "web-process-terminated", G_CALLBACK(on_process_ended), &st);
    auto* loads = new ViewLoads(&d);
    g_object_set_data_full(G_OBJECT(st.view), kLoadsKey, loads, [](gpointer p) { delete static_cast<ViewLoads*>(p); });
    g_signal_connect(st.view, "resource-load-started", G_CALLBACK(on_resource_started), loads);
    g_signal_connect(st.view, "load-changed", G_CALLBACK(on_loads_page_load), loads);
    g_signal_connect(st.view, "web-process-terminated", G_CALLBACK(on_loads_process_ended), loads);
    gtk_container_add(GTK_CONTAINER(st.window.get()), GTK_WIDGET(st.view));
    gtk_widget_show(GTK_WIDGET(st.view));
    webkit_web_view_load_uri(st.view, uri.c_str());
}

}  // namespace

WebKitHardwareAccelerationPolicy rendering_policy(bool transparent) {
    // Measured on WebKitGTK 2.50 (the panel page, the lock's pages): without acceleration
    // the shared web process stays tens of megabytes smaller and an opaque full-screen
    // overlay costs a few megabytes. But on a see-through page that mode blends each repaint
    // over the last one instead of replacing it: fades never fade, moving content leaves
    // trails and soft shadows turn black. So opaque windows render without acceleration
    // and see-through ones with it.
    return transparent ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

void choose_web_environment() {
    // Accelerated views still have their tiles painted by the CPU and only composited by
    // GL: measured, this halves what a shown see-through window costs the web process
    // (about 100 MB down to about 30 MB on Mesa's software renderer), and the small pages
    // paint no slower. A value the user set is left alone.
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    // WebKit's memory-pressure monitor polls the system's memory every few seconds, a byte
    // per read, and has the web process read its whole memory map now and then: measured,
    // tens of milliseconds of CPU a minute while the program only sits in the tray. Its
    // limits follow the machine's memory, so for pages of our size it acts only when the
    // whole system is nearly out of memory, and then these pages (no media, small caches)
    // hold little it could give back. A value the user set is left alone.
    g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
    // The web process's threads each get a malloc arena of their own by default, and what a
    // closed window's page freed stays scattered over them, so the next window takes fresh
    // memory instead of reusing it. With two arenas, measured, an overlay costs the web
    // process less than half as much. Only the processes WebKit starts read this; ours has
    // already started.
    g_setenv("MALLOC_ARENA_MAX", "2", FALSE);
}

void attach_view(Gtk::Impl& d, WindowState& st, const std::string& uri) {
    WebKitWebView* related = shared_view(d);
    // Without one to join, the view starts a process of its own, which has kept nothing yet.
    if (!related) d.pages_closed = 0;
    build_view(d, st, related, uri);
}

void keep_view_while_loading(Gtk::Impl& d, WindowState& w) {
    // At the end of the loop every view goes at once; a view whose process ended loads nothing.
    if (d.closing_all || !w.view || w.view_process_ended) return;
    ViewLoads* loads = loads_of(w.view);
    if (!loads || loads->in_flight.empty()) return;
    // Pages share a file's load while it is in flight (one web process, one memory cache):
    // another page may be waiting for this one's. Destroying the view would cancel its
    // loads, and with them the other page's, which then never asks again (a face it asked
    // for stays lost for the page's lifetime). So the view leaves its window and the screen
    // now and goes once its loads have ended. It is no window's view any more: nothing
    // finds it by a label, no event or command reaches it, and no new view joins it.
    GtkWidget* view = GTK_WIDGET(g_object_ref(w.view));
    gtk_container_remove(GTK_CONTAINER(w.window.get()), view);
    w.view = nullptr;
    loads->kept = d.next_kept++;
    GSource* cap = g_timeout_source_new(kKeptViewCapMs);
    // Below the loop's queue: a task queued before the cap came runs first.
    g_source_set_priority(cap, G_PRIORITY_LOW);
    g_source_set_callback(cap, on_kept_view_cap, loads, nullptr);
    g_source_attach(cap, nullptr);
    d.kept_views.emplace(loads->kept, KeptView{OwnedViewPtr(view), SourcePtr(cap)});
}

void release_view_internals(WebKitWebView* view) {
    // WebKitGTK 2.50 on GTK 3 gives each view an internal text view of its own, for
    // translating key bindings, and neither the view's destruction nor its container's
    // destroys it: measured, every view a closed window or a renewal left behind kept it,
    // with its buffer, input method and styles, about 60 KB of this process's memory per
    // view, so the program grew with every covered lock. Destroyed first, it is removed
    // from the view, which then forgets it.
    std::vector<GtkWidget*> internal;
    gtk_container_forall(
        GTK_CONTAINER(view), [](GtkWidget* child, gpointer list) { static_cast<std::vector<GtkWidget*>*>(list)->push_back(child); },
        &internal);
    for (GtkWidget* child : internal)
        if (GTK_IS_TEXT_VIEW(child)) gtk_widget_destroy(child);
}

void ViewDestroy::operator()(GtkWidget* view) const {
    if (!view) return;
    release_view_internals(WEBKIT_WEB_VIEW(view));
    WidgetDestroy{}(view);
}

void drop_kept_views(Gtk::Impl& d) { d.kept_views.clear(); }

namespace {

// A new view in every open window, all in one new process, each loading its page again.
// Returns how many were built.
std::size_t rebuild_views(Gtk::Impl& d) {
    WebKitWebView* first = nullptr;
    std::vector<std::string> labels = d.window_order;
    std::size_t rebuilt = 0;
    for (const auto& label : labels) {
        WindowState* w = d.window(label);
        if (!w || w->destroyed || !w->view) continue;
        // The page that was showing, when it is still one of ours; else the one the
        // window was built with.
        const char* current = webkit_web_view_get_uri(w->view);
        std::string uri = current && is_app_uri(current) ? current : w->page_url;
        if (!w->loaded_again) {
            // The page can tell this load from the window's first: the program is not
            // opening now (a page that greets the user at start does not again).
            w->loaded_again = true;
            add_page_script(w->content.get(), "window.__QK_LOADED_AGAIN__ = true;");
        }
        GtkWidget* old = GTK_WIDGET(w->view);
        bool had_focus = gtk_widget_has_focus(old);
        g_signal_handlers_disconnect_by_data(old, w);
        w->view = nullptr;
        w->listeners.clear();
        release_view_internals(WEBKIT_WEB_VIEW(old));
        gtk_widget_destroy(old);
        // A window that is hidden now is not shown with a page that is still loading.
        w->loading_again = true;
        build_view(d, *w, first, uri);
        if (!first) first = w->view;
        if (had_focus) gtk_widget_grab_focus(GTK_WIDGET(w->view));
        ++rebuilt;
    }
    // A new process has kept nothing yet: whatever renewal would have given.
    if (rebuilt > 0) {
        d.renewal_due = false;
        d.pages_closed = 0;
    }
    return rebuilt;
}

}  // namespace

void reload_pages(Gtk::Impl& d, const std::string& why) {
    d.web_process_lost = false;
    // A process that dies whatever it loads (a broken graphics driver, say) would be
    // started again and again for ever; after a few tries the windows stay empty and the
    // program goes on without them. The lock itself never depends on its pages.
    const TimePoint at = now();
    std::erase_if(d.page_reloads, [&](TimePoint t) { return t > at || at - t >= kPageReloadWindow; });
    if (d.page_reloads.size() >= kMaxPageReloads) {
        std::fprintf(stderr, "the web content process %s again: the pages were not reloaded, it ended %zu times within a minute\n",
                     why.c_str(), d.page_reloads.size() + 1);
        std::fflush(stderr);
        // No page comes any more: a window that waits for one shows as it is.
        std::vector<std::string> labels = d.window_order;
        for (const auto& label : labels)
            if (WindowState* w = d.window(label)) page_loaded_again(*w);
        return;
    }
    if (rebuild_views(d) == 0) return;
    d.page_reloads.push_back(at);
    std::fprintf(stderr, "the web content process %s: the pages were reloaded\n", why.c_str());
    std::fflush(stderr);
}

bool shows(const WindowState& w) { return w.show_when_loaded || gtk_widget_get_visible(w.window.get()); }

void wait_for_page(Gtk::Impl& d, WindowState& w) {
    // A later request waits within the bound of the first.
    if (w.wait != 0) return;
    const std::uint64_t wait = w.wait = d.next_wait++;
    const TimePoint until = now() + kShowWaitsForLoadAtMost;
    // Whatever ended the wait meanwhile (the load, a hide, the window's close) ended its bound.
    auto end_wait = [&d, label = w.label, serial = w.serial, wait] {
        WindowState* still = d.window(label);
        if (still && still->serial == serial && still->wait == wait) page_loaded_again(*still);
    };
    try {
        // On the clock seam, as the program's every wait: a thread of its own, since the
        // loop's timers know nothing of that clock.
        base::start_thread("show-bound", [self = d.self, &d, until, end_wait = std::move(end_wait)]() mutable {
            sleep_until(until);
            guarded("a show's bound", [&] {
                // Refused only once the loop has ended, when no window is left to show.
                if (auto alive = self.lock()) d.queue.post(std::move(end_wait));
            });
        }).detach();
    } catch (const std::system_error&) {
        // Nothing would end the wait: the window shows as it is.
        page_loaded_again(w);
    }
}

void page_loaded_again(WindowState& w) {
    if (!w.loading_again) return;
    w.loading_again = false;
    w.wait = 0;
    const bool show = std::exchange(w.show_when_loaded, false);
    const bool focus = std::exchange(w.focus_when_loaded, false);
    if (show) gtk_widget_show(w.window.get());
    // The request's own time: the window manager weighs it against what the user did since.
    if (focus) gtk_window_present_with_time(GTK_WINDOW(w.window.get()), std::exchange(w.focus_time, GDK_CURRENT_TIME));
}

bool renewal_allowed_now(const Gtk::Impl& d) {
    if (d.closing_all || d.web_process_lost || d.pages_closed < d.renew_after_closed) return false;
    // A kept view still shares the process with another page's loads; a window whose label
    // a newer window took is still closing. Each asks again as it goes.
    if (!d.kept_views.empty() || !d.closing.empty()) return false;
    for (const auto& [label, w] : d.windows) {
        if (shows(*w)) return false;
        // Its close is queued: hidden or not, its page is in the current process until it
        // goes. Renewed now, its view would keep the old process alive and its close would
        // count among the new process's pages. It asks again as it goes.
        if (!d.is_live(*w)) return false;
    }
    return true;
}

void renew_pages_soon(Gtk::Impl& d) {
    if (!d.renewal_due) return;
    // On a turn of its own: never inside a signal of a window or view that is going.
    // Refused only once the loop has ended, when no page is left to renew.
    d.queue.post([&d] {
        if (!d.renewal_due || !renewal_allowed_now(d)) return;
        d.renewal_due = false;
        rebuild_views(d);
    });
}

}  // namespace qk::runtime::gtk
