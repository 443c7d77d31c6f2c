#pragma once
// The headless runtime: a complete Runtime without a display, for tests and for running
// the program without one. It has its own event-loop thread and worker pool, so
// forwarding and waiting behave as in the GTK runtime; windows, monitors and the tray
// are records that note every call, can be made to fail per operation, and can be driven
// as a user or the system would (page loads, window events, tray clicks, commands).
// A call it does not model returns an error, never a crash.
//
// Pages are renewed by the real runtime's rule: once asked for, on a turn of the loop of its
// own, when at least the asked number of windows have closed since the last renewal (or
// since a window opened with no other open), no window is visible or waits to be shown and
// no close is still queued; asked again as windows hide or close. Renewing notes the call
// pages_renewed {pages: the windows' labels, closed_pages}, reports a page load started to
// each open window, and keeps a show of such a window until the test finishes its load or
// kShowWaitsForLoadAtMost has passed on the clock seam.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/app.hpp"

namespace qk::runtime::headless {

// Every port operation, for the call log and for failure injection.
enum class Op {
    build_window, show, hide, close, focus, unminimize, set_size, set_position,
    is_visible, scale_factor, outer_size, theme, set_window_event_handler,
    emit, emit_to, listen, unlisten, start_dragging, toggle_maximize,
    monitors, primary_monitor, monitor_from_point,
    build_tray, set_tray_icon, set_tray_tooltip, tray_rect, set_tray_menu_keyboard,
    autostart_enable, autostart_disable, autostart_is_enabled, renew_pages, pages_renewed,
    app_data_dir, local_data_dir, exit, restart,
};
const char* op_name(Op op);

struct Call {
    Op op;
    std::string target;  // window label or tray id; empty when none
    Json detail;         // arguments worth checking (size, position, event, tooltip...)
    bool on_loop_thread = false;  // where the runtime carried it out
};

struct Emission {
    std::optional<std::string> target;  // none: every window
    std::string event;
    Json payload;
};

// A window as the headless runtime keeps it. A logical position is converted with the
// scale factor of the first monitor (in list order) that the converted point falls on,
// else the primary monitor's: with mixed scale factors logical spaces overlap, and this
// keeps the choice predictable.
struct WindowRecord {
    WindowBuilder builder;  // exactly as given (the event handler may be replaced later)
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    PhysicalPosition position;  // outer position; decorations take no room here
    LogicalSize inner_size;
    double scale_factor = 1.0;  // of the monitor holding the window's top-left corner
    int drag_starts = 0;
    std::vector<std::pair<std::string, std::uint64_t>> listeners;  // (event, listener id)
    // Its page is loading again since the pages were renewed (the test finishes the load with
    // load_page): a show or focus asked for meanwhile waits for it, as in the real runtime,
    // at most kShowWaitsForLoadAtMost from the first request that waited.
    bool loading_again = false;
    bool show_when_loaded = false;
    bool focus_when_loaded = false;
    std::uint64_t wait = 0;  // the number of the waiting show's bound; 0 while none waits
};

struct TrayRecord {
    TrayBuilder builder;  // as given
    Image icon;           // current
    std::string tooltip;  // current
    std::optional<Rect> rect;
    bool menu_keyboard = true;  // the menu may take the keyboard
};

struct Options {
    // Default: one 1920 x 1080 monitor at (0, 0), scale 1, work area minus a 40 px
    // taskbar at the bottom.
    std::vector<Monitor> monitors = {default_monitor()};
    std::optional<std::size_t> primary = 0;
    Theme theme = Theme::light;
    std::vector<std::string> args = {"quellkey"};
    // Bases of the per-user folders; none: $XDG_CONFIG_HOME / $XDG_DATA_HOME (or the
    // usual defaults under $HOME), as in the real runtime.
    std::optional<std::filesystem::path> config_home;
    std::optional<std::filesystem::path> data_home;
    std::size_t workers = 4;

    static Monitor default_monitor();
};

// A monitor for tests: `x`, `y`, `w`, `h` physical, `taskbar` px taken at the bottom.
Monitor make_monitor(int x, int y, unsigned w, unsigned h, double scale = 1.0, unsigned taskbar = 0,
                     std::string name = {});

class Headless final : public Runtime, public std::enable_shared_from_this<Headless> {
public:
    // Starts the loop and the pool, keeps the builder's states, then runs the setup hook
    // on the loop thread and returns once it has returned. A setup error is kept
    // (setup_error) and ends the loop with exit code 1, as a fatal start-up would.
    static std::shared_ptr<Headless> start(AppBuilder builder, AppConfiguration config,
                                           Options options = {});
    ~Headless() override;
    Headless(const Headless&) = delete;
    Headless& operator=(const Headless&) = delete;

    App app();
    // Stops the loop and the pool and waits for them (a call from one of their own threads
    // lets that thread go instead). Later calls fail with "the event loop has ended".
    // The destructor does the same.
    void shutdown();

    // ---- configuring the world ----
    void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary = 0);
    // Every later call of `op` (on `target` only, when given) fails with `text`.
    void fail_on(Op op, std::string text, std::optional<std::string> target = std::nullopt);
    void clear_failures();
    void set_tray_rect(std::string_view id, std::optional<Rect> rect);
    // The system theme; every window gets a theme_changed event.
    void set_theme(Theme theme);
    // Runs `hook` on the emitting thread as each emission is made, before it is recorded and
    // with no lock of the runtime held, so a test can hold an emitter there while another
    // thread works. An empty one (the default) runs nothing.
    void on_emission(std::function<void(const Emission&)> hook);

    // ---- what happened ----
    std::vector<Call> calls() const;
    std::vector<Call> calls(Op op) const;
    std::vector<Emission> emissions() const;
    // The events a window labelled `label` receives: those to every window and to it.
    std::vector<Emission> emissions_to(std::string_view label) const;
    void clear_records();
    std::optional<WindowRecord> window(std::string_view label) const;
    std::optional<TrayRecord> tray(std::string_view id) const;
    std::optional<int> exit_code() const;
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) const;
    bool restart_requested() const;
    std::optional<std::string> setup_error() const;

    // ---- driving it, as the user or the system would; each waits until handled ----
    // Fires the window's page-load handler.
    Status load_page(std::string_view label, PageLoadKind kind, std::string url = {});
    // Started then finished, with the page's own address.
    Status load_page(std::string_view label);
    Status send_window_event(std::string_view label, WindowEvent event);
    // The user closes the window (title bar): close request, then destroyed.
    Status request_close(std::string_view label);
    Status click_tray(TrayIconEvent event);
    Status choose_menu(std::string_view tray_id, std::string_view item_id);
    // A page's command from window `label`; the future holds the reply or rejection.
    std::future<CommandOutcome> invoke(std::string_view label, std::string name,
                                       Json args = Json::object(), bool local_origin = true);
    // Waits until everything queued on the loop so far has run.
    void drain();
    // Waits until at least `count` tasks wait on the loop behind the one it runs (a test
    // holding the loop sees the work that others have asked of it meanwhile); false when
    // `limit` passed first or the loop has ended.
    bool wait_for_loop_backlog(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));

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
    Headless();
    std::unique_ptr<Impl> impl_;
};

}  // namespace qk::runtime::headless
