#pragma once
// The real runtime: GTK 3 windows hosting WebKitGTK 4.1 web views, a GtkStatusIcon
// tray icon, GdkMonitor monitors, XDG autostart, and the GTK main loop as the
// event-loop thread.
//
// The pages come only from the configuration's asset table, under the runtime's own
// scheme (kAppOrigin) with the content security policy as a response header. Every web
// view gets, in its main frame and before any page script, the global
// `window.__QK_RUNTIME__` {invoke, listen, version} that runtime/js/runtime.ts wraps, and
// elements carrying the attribute `data-qk-drag-region` drag their window (a double
// click toggles maximised, for windows that may be resized and maximised).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/app.hpp"

namespace qk::runtime::gtk {

// The attribute that makes an element a drag handle of its window.
inline constexpr const char* kDragRegionAttribute = "data-qk-drag-region";

// Every web view shares one web content process. When it ends, every open window gets a
// new view and loads its page again (one line on standard error says so), at most
// kMaxPageReloads times within kPageReloadWindow; past that the windows stay empty until
// a later end of a web process.
inline constexpr std::size_t kMaxPageReloads = 3;
inline constexpr std::chrono::seconds kPageReloadWindow{60};

struct Options {
    // The process's arguments (what process_args() answers and restart() reuses).
    std::vector<std::string> args = {"quellkey"};
    // Bases of the per-user folders; none: $XDG_CONFIG_HOME / $XDG_DATA_HOME (or the
    // usual defaults under $HOME).
    std::optional<std::filesystem::path> config_home;
    std::optional<std::filesystem::path> data_home;
    std::size_t workers = 4;
    // Closing the last open window ends the loop with code 0, as a desktop program does.
    bool exit_when_last_window_closes = true;
    // For tests: sees each request for a page's file (its path, as "/assets/x.woff2") and
    // gets the answer to give, which it may give at once or keep and give later, from any
    // thread; the answer is sent on the event loop. None: every request is answered at once.
    std::function<void(std::string path, std::function<void()> answer)> on_request;
};

// What a test or benchmark reads back from a page.
struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;  // physical pixels, root window coordinates
};

class Gtk final : public Runtime, public std::enable_shared_from_this<Gtk> {
public:
    // Opens the display and prepares the web context on the calling thread, which becomes
    // the event-loop thread; nothing runs yet. Error when the display cannot be opened.
    static Result<std::shared_ptr<Gtk>> build(AppBuilder builder, AppConfiguration config, Options options = {});

    // Runs the loop on the calling thread (the one that built the runtime): the setup hook
    // first, then every event until exit() or the last window closes. Returns the exit
    // code; a setup error prints "Failed to setup app: {error}" and gives 1. The program's
    // detached threads may still be running, so end the process with the code without
    // running static destructors (run_and_exit does).
    int run();
    [[noreturn]] void run_and_exit();

    // For tests and benchmarks: builds the runtime and runs its loop on a thread of its
    // own; returns once the setup hook has returned. GTK allows one such runtime per
    // process.
    static Result<std::shared_ptr<Gtk>> start(AppBuilder builder, AppConfiguration config, Options options = {});
    // The exit code once the loop has ended; an error when it has not ended within
    // `timeout`, and at once when called on the event-loop thread.
    Result<int> wait_for_exit(std::chrono::milliseconds timeout) const;

    ~Gtk() override;
    Gtk(const Gtk&) = delete;
    Gtk& operator=(const Gtk&) = delete;

    App app();

    // ---- for tests and benchmarks ----
    // Runs `script` in the page of window `label` and waits for its value (a promise is
    // awaited), as JSON. An exception in the page is an error with its message; a call
    // on the event-loop thread is refused at once (the reply needs the loop).
    Result<Json> evaluate(std::string_view label, std::string script,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether the tray icon is shown by a system tray.
    Result<bool> tray_embedded(std::string_view id);
    // Whether the tray icon's menu is open, and where one of its items is on screen.
    Result<bool> tray_menu_open(std::string_view id);
    Result<ScreenRect> tray_menu_item_rect(std::string_view id, std::string_view item_id);
    // The X window id of the window `label` (0 while it has none).
    Result<unsigned long> x_window(std::string_view label);

    // ---- Runtime ----
    const AppConfiguration& config() const override;
    std::vector<std::string> process_args() const override;
    void exit(int code) override;
    void restart() override;
    Result<std::filesystem::path> app_data_dir() const override;
    Result<std::filesystem::path> local_data_dir() const override;
    bool put_state(std::type_index type, std::shared_ptr<void> value) override;
    std::shared_ptr<void> find_state(std::type_index type) const override;
    Status emit(std::string_view event, const Json& payload) override;
    Status emit_to(std::string_view label, std::string_view event, const Json& payload) override;
    Status build_window(WindowBuilder builder) override;
    std::vector<std::string> window_labels() override;
    bool has_window(std::string_view label) override;
    Status show_window(std::string_view label) override;
    Status hide_window(std::string_view label) override;
    Status close_window(std::string_view label) override;
    Status focus_window(std::string_view label) override;
    Status unminimize_window(std::string_view label) override;
    Status set_window_size(std::string_view label, LogicalSize size) override;
    Status set_window_position(std::string_view label, Position position) override;
    Result<bool> window_is_visible(std::string_view label) override;
    Result<double> window_scale_factor(std::string_view label) override;
    Result<PhysicalSize> window_outer_size(std::string_view label) override;
    Result<Theme> window_theme(std::string_view label) override;
    Status set_window_event_handler(std::string_view label, WindowEventHandler handler) override;
    Status renew_pages_when_hidden(std::size_t closed_pages) override;
    Result<std::uint64_t> listen(std::string_view label, std::string_view event, std::uint64_t handler) override;
    Status unlisten(std::string_view label, std::string_view event, std::uint64_t id) override;
    Status start_dragging(std::string_view label) override;
    Status toggle_maximize(std::string_view label) override;
    Result<std::vector<Monitor>> monitors() override;
    Result<std::optional<Monitor>> primary_monitor() override;
    Result<std::optional<Monitor>> monitor_from_point(double x, double y) override;
    Status build_tray(TrayBuilder builder) override;
    bool has_tray(std::string_view id) override;
    Status set_tray_icon(std::string_view id, Image image) override;
    Status set_tray_tooltip(std::string_view id, std::string tooltip) override;
    Result<std::optional<Rect>> tray_rect(std::string_view id) override;
    Status set_tray_menu_keyboard(std::string_view id, bool allowed) override;
    Status autostart_enable() override;
    Status autostart_disable() override;
    Result<bool> autostart_is_enabled() override;
    bool post(std::function<void()> task) override;
    bool is_loop_thread() const override;
    bool spawn(std::function<void()> task) override;
    bool is_worker_thread() const override;

    struct Impl;

private:
    Gtk();
    std::unique_ptr<Impl> impl_;
};

}  // namespace qk::runtime::gtk
