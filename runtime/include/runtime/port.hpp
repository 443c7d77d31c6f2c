#pragma once
// The desktop-shell runtime as the program sees it: one abstract interface, implemented
// by the GTK/WebKitGTK runtime (runtime/src/gtk) and the headless runtime
// (runtime/src/headless). Program code never calls it directly; it goes through the
// App, Window and TrayIcon handles of app.hpp.
//
// Thread rule, kept by every implementation: any method may be called from any thread.
// Window queries, window building and tray changes made off the event-loop thread are
// forwarded to it and wait for its answer; emission and closing never wait. Handlers
// (page load, window events, tray and menu events, the setup hook, the dispatcher) run
// on the event-loop thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "runtime/command.hpp"
#include "runtime/config.hpp"
#include "runtime/json.hpp"
#include "runtime/monitor.hpp"
#include "runtime/result.hpp"
#include "runtime/tray.hpp"
#include "runtime/window.hpp"

namespace qk::runtime {

class App;

// Called once on the event-loop thread when the loop is ready. An error is fatal:
// "Failed to setup app: {error}".
using SetupHook = std::function<Status(App)>;

// Called on the event-loop thread once the page of window `Window` has begun to listen to
// an event: a page loaded again can be told now what the pages were told before it listened.
using PageListenHandler = std::function<void(Window, std::string_view event)>;

// How long a show or focus asked for while a window's page loads again waits for that load
// at most (show_window): a load that never ends must not keep the window off screen for good.
inline constexpr std::chrono::seconds kShowWaitsForLoadAtMost{5};

// What app_main hands the runtime before the application is built.
struct AppBuilder {
    // Launch arguments of the start-at-login entry ("--autostart").
    std::vector<std::string> autostart_args;
    SetupHook setup;
    Dispatcher dispatcher;
    PageListenHandler on_page_listen;
    // The state store's initial values, by type.
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;

    template <class T>
    AppBuilder& manage(std::shared_ptr<T> value) {
        states.emplace_back(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
        return *this;
    }
};

class Runtime {
public:
    virtual ~Runtime() = default;

    // ---- configuration, identity, process ----
    virtual const AppConfiguration& config() const = 0;
    virtual std::vector<std::string> process_args() const = 0;
    // Ends the event loop and the process with `code`; does not wait.
    virtual void exit(int code) = 0;
    // Starts the program again with the same arguments and ends this process.
    virtual void restart() = 0;
    // $XDG_CONFIG_HOME (or ~/.config) + identifier: the program's own small files.
    virtual Result<std::filesystem::path> app_data_dir() const = 0;
    // $XDG_DATA_HOME (or ~/.local/share) + identifier: the web views' storage.
    virtual Result<std::filesystem::path> local_data_dir() const = 0;

    // ---- state store: one value per type ----
    // False when a value of that type is already kept (the first one stays).
    virtual bool put_state(std::type_index type, std::shared_ptr<void> value) = 0;
    virtual std::shared_ptr<void> find_state(std::type_index type) const = 0;

    // ---- events (never wait) ----
    virtual Status emit(std::string_view event, const Json& payload) = 0;
    virtual Status emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;

    // ---- windows, by label ----
    virtual Status build_window(WindowBuilder builder) = 0;
    virtual std::vector<std::string> window_labels() = 0;
    virtual bool has_window(std::string_view label) = 0;
    // A window whose page the runtime is loading again in a new view (its pages were
    // renewed, or its web process ended) comes on screen only once that page has loaded, or
    // kShowWaitsForLoadAtMost after the first show or focus that waited, whichever comes
    // first (measured on the clock seam): until then it counts as visible, and a hide
    // cancels the show. A focus asked for meanwhile follows with its own event time.
    virtual Status show_window(std::string_view label) = 0;
    virtual Status hide_window(std::string_view label) = 0;
    // Raises a close request (window-event handler), then destroys the window. Does not
    // wait; yet from the moment it is asked for, the window is no longer found by its
    // label (has_window, window_labels, the calls by label) and a new window may take the
    // label. The queued close then ends only the window it was asked for.
    virtual Status close_window(std::string_view label) = 0;
    virtual Status focus_window(std::string_view label) = 0;
    virtual Status unminimize_window(std::string_view label) = 0;
    virtual Status set_window_size(std::string_view label, LogicalSize size) = 0;
    virtual Status set_window_position(std::string_view label, Position position) = 0;
    virtual Result<bool> window_is_visible(std::string_view label) = 0;
    virtual Result<double> window_scale_factor(std::string_view label) = 0;
    virtual Result<PhysicalSize> window_outer_size(std::string_view label) = 0;
    virtual Result<Theme> window_theme(std::string_view label) = 0;
    // Replaces the window's event handler.
    virtual Status set_window_event_handler(std::string_view label, WindowEventHandler handler) = 0;

    // Asks for every window's page to be loaded again in a new web content process; the old
    // process ends once its views have gone, and what the web engine keeps of pages that
    // have closed (some of each, for as long as its process lives) goes with it. Carried out
    // on a turn of the loop of its own, once at least `closed_pages` pages have closed in the
    // current process, no window is on screen, no close is still queued (hidden or not, the
    // window's page is in the current process until it has gone) and no closed window's
    // page is still loading. Until then the request waits: each window that hides or goes,
    // and each closed window's page whose loads end, asks again. A later request replaces
    // it. Windows built afterwards join the new process, and a window shown while its page
    // loads again comes on screen once it has loaded, or after a bound (show_window). Does
    // not wait. A page that holds what loading it again cannot give back must not be renewed.
    virtual Status renew_pages_when_hidden(std::size_t closed_pages) = 0;

    // ---- page support used by the built-in commands ----
    // Registers the page's listener `handler` (a page-side callback id) for `event`;
    // returns the listener's id.
    virtual Result<std::uint64_t> listen(std::string_view label, std::string_view event,
                                         std::uint64_t handler) = 0;
    virtual Status unlisten(std::string_view label, std::string_view event, std::uint64_t id) = 0;
    virtual Status start_dragging(std::string_view label) = 0;
    virtual Status toggle_maximize(std::string_view label) = 0;

    // ---- monitors ----
    virtual Result<std::vector<Monitor>> monitors() = 0;
    // None when the system names no primary monitor.
    virtual Result<std::optional<Monitor>> primary_monitor() = 0;
    // The monitor holding the physical point; none when no monitor does.
    virtual Result<std::optional<Monitor>> monitor_from_point(double x, double y) = 0;

    // ---- tray ----
    virtual Status build_tray(TrayBuilder builder) = 0;
    virtual bool has_tray(std::string_view id) = 0;
    virtual Status set_tray_icon(std::string_view id, Image image) = 0;
    virtual Status set_tray_tooltip(std::string_view id, std::string tooltip) = 0;
    // None when the system does not tell where the icon is.
    virtual Result<std::optional<Rect>> tray_rect(std::string_view id) = 0;
    // Whether the icon's menu may take the keyboard while it is open (at first it may):
    // with it, the menu is worked with the arrow keys, Enter and Escape as well as the
    // mouse; without it, by the mouse alone, and a menu open when it is withdrawn closes
    // and gives back what it holds.
    virtual Status set_tray_menu_keyboard(std::string_view id, bool allowed) = 0;

    // ---- start at login ----
    virtual Status autostart_enable() = 0;
    virtual Status autostart_disable() = 0;
    virtual Result<bool> autostart_is_enabled() = 0;

    // ---- threads ----
    // Queues `task` on the event-loop thread; false when the loop has ended (the task is
    // then dropped unrun).
    virtual bool post(std::function<void()> task) = 0;
    virtual bool is_loop_thread() const = 0;
    // Runs `task` on a worker of the pool; false when the pool has stopped.
    virtual bool spawn(std::function<void()> task) = 0;
    virtual bool is_worker_thread() const = 0;
};

}  // namespace qk::runtime
