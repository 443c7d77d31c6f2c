#pragma once
// The GTK runtime's state, shared by its source files. Everything below "loop thread
// only" is touched on the event-loop thread alone, so it needs no lock.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "handles.hpp"
#include "loop_queue.hpp"
#include "runtime/clock.hpp"
#include "runtime/error_texts.hpp"
#include "runtime/gtk.hpp"
#include "runtime/services.hpp"
#include "runtime/task_threads.hpp"

namespace qk::runtime::gtk {

using texts::kLoopEnded;
using texts::tray_missing;
using texts::window_missing;

// A page's listener of one event: `id` is the runtime's, `handler` the page's callback id.
struct Listener {
    std::string event;
    std::uint64_t id = 0;
    std::uint64_t handler = 0;
};

struct WindowState {
    Gtk::Impl* owner = nullptr;
    std::string label;
    std::uint64_t serial = 0;  // this window among all that ever had its label
    bool resizable = true;
    bool maximizable = true;
    bool transparent = false;
    std::optional<Colour> background;
    GObjectPtr<GtkWidget> window;  // our reference; the widget is destroyed on close
    WebKitWebView* view = nullptr;  // owned by the window; replaced when its web process ends
    GObjectPtr<WebKitUserContentManager> content;  // kept across views: scripts and bridge
    std::string page_url;  // the page the window was built with
    bool view_process_ended = false;  // the view's web process is gone; the view shows nothing
    PageLoadHandler on_page_load;
    WindowEventHandler on_window_event;
    std::vector<Listener> listeners;
    // Last reported geometry, so moves and resizes are reported once each.
    std::optional<PhysicalPosition> last_position;
    std::optional<PhysicalSize> last_size;
    int last_scale = 0;
    bool destroyed = false;
    // A focus loss came while the tray menu held the keyboard and was not reported: it is
    // settled when the menu gives the keyboard back.
    bool focus_loss_held = false;
    // The window's page has been loaded again in a new view: its pages are told so.
    bool loaded_again = false;
    // Its page is loading again in a new view and has not finished: a show waits for it,
    // at most kShowWaitsForLoadAtMost from the first request that waited.
    bool loading_again = false;
    bool show_when_loaded = false;
    bool focus_when_loaded = false;
    guint32 focus_time = GDK_CURRENT_TIME;  // the event time of the focus request that waits
    std::uint64_t wait = 0;  // the number of the waiting show's bound; 0 while none waits
};

// On screen, or to come on screen once its page has loaded again (wait_for_page).
bool shows(const WindowState& w);

// Destroys a view that no window holds, with what it made of its own
// (release_view_internals), which its destruction leaves behind (views.cpp).
struct ViewDestroy {
    void operator()(GtkWidget* view) const;  // views.cpp
};
using OwnedViewPtr = std::unique_ptr<GtkWidget, ViewDestroy>;
// The view of a closed window whose page still had files on their way when it closed: kept
// off screen until they have arrived or failed, at most for a few seconds (views.cpp).
struct KeptView {
    OwnedViewPtr view;
    SourcePtr cap;  // lets the view go when its loads take too long
};

struct TrayItem {
    Gtk::Impl* owner = nullptr;
    std::string tray_id;
    std::string id;
    GtkWidget* widget = nullptr;  // owned by the menu
};

struct TrayState {
    Gtk::Impl* owner = nullptr;
    std::string id;
    GObjectPtr<GtkStatusIcon> icon;
    // The menu: a popup window of its own (see tray.cpp).
    GObjectPtr<GtkWidget> menu;
    std::list<TrayItem> items;  // stable addresses: each is a signal's user data
    TrayItem* selected = nullptr;  // the item under the pointer or chosen by the arrow keys
    bool menu_grabbed = false;     // the seat's grab: the pointer, and the keyboard when allowed
    bool menu_has_keyboard = false;  // that grab holds the keyboard too
    bool menu_keyboard = true;     // the menu may take the keyboard
    // The press that closed the menu by a click on the icon: its release is not a click.
    bool swallow_icon_release = false;
    bool menu_on_left_click = true;
    MenuEventHandler on_menu_event;
    TrayEventHandler on_tray_event;
};

struct Gtk::Impl {
    std::weak_ptr<Gtk> self;
    AppConfiguration config;
    Options opts;
    Services services;
    SetupHook setup;
    Dispatcher dispatcher;
    PageListenHandler on_page_listen;

    LoopQueue queue;
    std::shared_ptr<TaskThreads> pool;
    std::atomic<std::thread::id> loop_thread{};

    mutable std::mutex exit_m;
    mutable std::condition_variable exit_cv;
    std::optional<int> exit_code;  // the first exit() wins
    bool loop_ended = false;
    MainLoopPtr main_loop;

    // The window each label names, by serial, readable from any thread. A close takes
    // the label out at once, without waiting for the loop: from then on the window is
    // not found by its label, and a new window may take the label while the close is
    // still queued. A window counts as open only while its label maps to its serial.
    mutable std::mutex labels_m;
    std::map<std::string, std::uint64_t, std::less<>> live_labels;
    std::uint64_t next_serial = 1;

    // ---- loop thread only ----
    GObjectPtr<WebKitWebContext> web_context;
    std::map<std::string, std::unique_ptr<WindowState>, std::less<>> windows;
    std::vector<std::string> window_order;  // creation order
    // Windows whose label a newer window took before their queued close ran.
    std::map<std::uint64_t, std::unique_ptr<WindowState>> closing;
    // Views of closed windows that wait for their pages' loads, by their own serial.
    std::map<std::uint64_t, KeptView> kept_views;
    std::uint64_t next_kept = 1;
    std::uint64_t next_wait = 1;  // numbers the bounds of shows that wait for a page
    // The loop has ended and every window goes now, with its view.
    bool closing_all = false;
    std::map<std::string, std::unique_ptr<TrayState>, std::less<>> trays;
    std::uint64_t next_listener = 1;
    gulong theme_signals[2] = {0, 0};
    // The shared web content process has ended and the pages are about to be reloaded.
    bool web_process_lost = false;
    std::deque<TimePoint> page_reloads;  // when the pages were last reloaded, oldest first
    std::size_t pages_closed = 0;  // in the current web process
    // The pages are to be renewed once nothing shows and at least renew_after_closed pages
    // have closed in the current web process (renew_pages_when_hidden).
    bool renewal_due = false;
    std::size_t renew_after_closed = 0;

    bool is_loop_thread() const { return std::this_thread::get_id() == loop_thread.load(); }
    App app();
    // The open window of that label; none once its close was asked for.
    WindowState* window(std::string_view label);
    // Whether `w` is still the window its label names.
    bool is_live(const WindowState& w) const;
    TrayState* tray(std::string_view id);

    // Runs `f` on the loop thread and waits for it; inline when already there.
    template <class R, class F>
    R on_loop(F f) {
        static_assert(std::is_same_v<runtime::TaskResult<R>, R>, "forwarded calls return a Status or Result");
        if (is_loop_thread()) return f();
        auto slot = std::make_shared<runtime::detail::WaitSlot<R>>();
        queue.post(runtime::detail::make_waited_task<R>(std::move(f), slot));
        return runtime::detail::wait_for(slot, kLoopEnded);
    }
    // A window call on the loop thread: error when there is no such window.
    template <class R, class F>
    R window_call(std::string_view label, F act) {
        return on_loop<R>([this, l = std::string(label), act = std::move(act)]() mutable -> R {
            WindowState* w = window(l);
            if (!w) return R(fail(window_missing(l)));
            return act(*w);
        });
    }
};

// ---- pages.cpp: the web context, the app scheme and what a view may navigate to ----
Status prepare_web_context(Gtk::Impl& d);
bool is_app_uri(std::string_view uri);
// Adds `source` to the scripts of `content`: main frame only, before the page's own
// scripts, and only in pages of the runtime's origin.
void add_page_script(WebKitUserContentManager* content, const std::string& source);

// ---- views.cpp: the windows' web views, one shared web process, reload after it ends ----
// Builds the window's view in the web process the other views share and loads `uri`.
void attach_view(Gtk::Impl& d, WindowState& w, const std::string& uri);
// After the shared web process ended: a new view in every open window, all in one new
// process, each loading its page again; one line on standard error says so. A process
// that ends again and again is not restarted more than kMaxPageReloads times a minute.
void reload_pages(Gtk::Impl& d, const std::string& why);
// When renewal was asked for, enough pages have closed in the current process, no window
// shows, no close is still queued and no closed window's view is kept: on a turn of its own,
// a new view in every open window, all in one new process. Asked again whenever a window
// hides or goes and whenever a kept view goes.
void renew_pages_soon(Gtk::Impl& d);
// Whether the pages may be renewed now, by the rule renew_pages_soon follows.
bool renewal_allowed_now(const Gtk::Impl& d);
// A show or focus asked for while the window's page loads again (show_when_loaded and
// focus_when_loaded set): it waits for the page, and for kShowWaitsForLoadAtMost at most from
// the first request that waits.
void wait_for_page(Gtk::Impl& d, WindowState& w);
// The window's page has loaded again (or will not, or was waited for long enough): a show
// asked for meanwhile happens now.
void page_loaded_again(WindowState& w);
// How a view renders: with or without hardware acceleration.
WebKitHardwareAccelerationPolicy rendering_policy(bool transparent);
// Sets, unless the user already did, how the web processes paint accelerated views, that
// WebKit's memory-pressure monitor stays off and how many malloc arenas the web processes
// use. Call before the first web process starts and before other threads run.
void choose_web_environment();
// Called as the window closes: when its page is still loading files (another page may be
// waiting for one of them through it: pages share loads in flight), takes the view out of
// the window (the window's `view` is none then) and keeps it until those loads end, at most
// a few seconds; else the view goes with the window.
void keep_view_while_loading(Gtk::Impl& d, WindowState& w);
// Destroys what the view made of its own and never destroys itself; called just before the
// view is destroyed, since by the time the view's own "destroy" signal runs WebKit has let go
// of it and it can no longer be reached.
void release_view_internals(WebKitWebView* view);
// Lets every kept view go now (the loop has ended).
void drop_kept_views(Gtk::Impl& d);

// ---- bridge_script.cpp ----
// The user script that defines the runtime's front-end global in a view.
const std::string& bridge_script();
// A call of the page's event entry for `handlers`.
std::string delivery_script(std::string_view event, const Json& payload, const std::vector<std::uint64_t>& handlers);

// ---- messages.cpp: the command bridge of one view, and events to the pages ----
void connect_bridge(Gtk::Impl& d, WindowState& w);
void deliver_event(Gtk::Impl& d, const std::optional<std::string>& target, const std::string& event,
                   const Json& payload);

// ---- windows.cpp ----
Status create_window(Gtk::Impl& d, WindowBuilder b);
// Raises the close request, then destroys the window of that label and serial (loop thread).
void close_window_now(Gtk::Impl& d, const std::string& label, std::uint64_t serial);
void destroy_all_windows(Gtk::Impl& d);
// Once no tray menu holds the keyboard: every window whose focus loss was held meanwhile
// and that does not have the focus now reports the loss (loop thread).
void report_held_focus_losses(Gtk::Impl& d);
void watch_theme(Gtk::Impl& d);
Theme current_theme();
double gdk_scale(GtkWidget* widget);

// ---- monitors.cpp ----
Result<std::vector<Monitor>> list_monitors();
std::optional<Monitor> gdk_primary_monitor();

// ---- tray.cpp ----
Status create_tray(Gtk::Impl& d, TrayBuilder b);
Status change_tray_icon(TrayState& t, const Image& image);
std::optional<Rect> tray_geometry(TrayState& t);
bool tray_menu_visible(TrayState& t);
// Whether an open tray menu holds the keyboard: our windows' focus is the menu's for now.
bool tray_menu_has_keyboard(Gtk::Impl& d);
std::optional<ScreenRect> tray_item_rect(TrayState& t, std::string_view item_id);
void destroy_all_trays(Gtk::Impl& d);

// ---- x11_ids.cpp ----
// Gives the tray icon's window the X class `name` (instance and class alike).
void name_tray_icon(GtkStatusIcon* icon, const std::string& name);
// Whether the X server gives the keyboard focus to this window (or to a window inside it)
// now, whatever focus events are still on their way.
bool holds_input_focus(GtkWidget* window);

// ---- pixels.cpp ----
GObjectPtr<GdkPixbuf> pixbuf_from_image(const Image& img);

}  // namespace qk::runtime::gtk
