/*
 * Runs the first-run tour window and its marker file. open_welcome either raises an existing
 * "welcome" window, or hides the panel and builds a hidden one. welcome_page_loaded shows that
 * window once its page has finished loading. A close request writes the marker through
 * mark_welcomed, then, on a detached thread, waits PANEL_AFTER_WELCOME before opening the panel.
 * is_welcomed checks only whether the marker exists. Both depend on the application-data folder:
 * without it, no marker is written and the user counts as welcomed.
 */
#include "shell/welcome.h"

#include <system_error>

#include "lib/fatal.h"
#include "lib/files.h"
#include "runtime/clock.hpp"
#include "shell/panel.h"

namespace qk::app {

namespace fs = std::filesystem;
using runtime::App;

namespace {

// The surface colour of the design tokens, dark and light.
constexpr runtime::Colour kDarkSurface{0x15, 0x12, 0x0F, 255};
constexpr runtime::Colour kLightSurface{0xF7, 0xF3, 0xED, 255};

// Only a readable dark theme on the "main" window picks the dark surface. A missing window or an
// unreadable theme falls back to the light one.
runtime::Colour surface_of_panel_theme(const App& app) {
    auto panel = app.get_window("main");
    if (!panel) return kLightSurface;
    auto theme = panel->theme();
    return theme && *theme == runtime::Theme::dark ? kDarkSurface : kLightSurface;
}

}  // namespace

std::optional<fs::path> welcomed_marker_path(const App& app) {
    auto folder = app.app_data_dir();
    if (!folder) return std::nullopt;
    return *folder / WELCOMED_MARKER;
}

bool is_welcomed(const App& app) {
    auto path = welcomed_marker_path(app);
    if (!path) return true;
    std::error_code error;
    // A failed existence check counts as not welcomed, so the tour is offered again.
    return fs::exists(*path, error) && !error;
}

void mark_welcomed(const App& app) {
    auto path = welcomed_marker_path(app);
    if (!path) return;
    std::error_code ignored;
    // If the folder cannot be created, the write below fails too, which only brings the tour back.
    fs::create_directories(path->parent_path(), ignored);
    // A marker that cannot be written only brings the welcome back at the next start.
    write_file_atomically(*path, "1");
}

runtime::WindowBuilder welcome_window(const App& app) {
    runtime::WindowBuilder b;
    b.label = std::string(WELCOME_LABEL);
    b.page = "welcome.html";
    b.title = "Welcome to Quellkey";
    b.inner_size = runtime::LogicalSize{520.0, 680.0};
    b.center = true;
    // The window stays hidden until welcome_page_loaded sees its page finish loading.
    b.visible = false;
    b.decorations = true;
    b.resizable = false;
    b.maximizable = false;
    b.transparent = false;
    b.always_on_top = false;
    b.skip_taskbar = false;
    b.background_colour = surface_of_panel_theme(app);
    b.on_page_load = [](runtime::Window window, const runtime::PageLoadEvent& event) {
        welcome_page_loaded(window, event);
    };
    return b;
}

runtime::Status open_welcome(const App& app) {
    // Looking the window up by its label keeps at most one tour open. An existing tour is raised
    // without hiding the panel.
    if (auto open = app.get_window(WELCOME_LABEL)) {
        base::ignore_result(open->show(), "a welcome closed meanwhile has nothing left to raise");
        base::ignore_result(open->unminimize(), "a welcome closed meanwhile has nothing left to raise");
        base::ignore_result(open->set_focus(), "a welcome closed meanwhile has nothing left to raise");
        return runtime::Status::success();
    }
    hide_panel(app);
    auto built = app.build_window(welcome_window(app));
    // On a build failure the runtime's status is returned, and the panel stays hidden.
    if (!built) return built.status();
    // The handler reaches the application through the window it is given, so the window
    // holds no handle of the application that owns it.
    base::ignore_result(built->on_window_event([](runtime::Window window, const runtime::WindowEvent& event) {
        welcome_close_requested(window, event);
    }), "fails only when the window or the loop is gone already");
    return runtime::Status::success();
}

void finish_welcome(const App& app) {
    if (auto open = app.get_window(WELCOME_LABEL))
        base::ignore_result(open->close(), "a welcome closed meanwhile is already finished");
}

void welcome_page_loaded(const runtime::Window& window, const runtime::PageLoadEvent& event) {
    if (event.kind != runtime::PageLoadKind::finished) return;
    base::ignore_result(window.show(), "a welcome closed before its page loaded has nothing to show");
    base::ignore_result(window.set_focus(), "a welcome closed before its page loaded has nothing to show");
}

void welcome_close_requested(const runtime::Window& window, const runtime::WindowEvent& event) {
    if (event.kind != runtime::WindowEvent::Kind::close_requested) return;
    const App& app = window.app();
    mark_welcomed(app);
    // open_panel_after_welcome sleeps first, so it runs through start_detached instead of inside
    // this window-event handler. The App is captured by value.
    start_detached([app] { open_panel_after_welcome(app); }, "failed to spawn thread", "welcome-panel");
}

void open_panel_after_welcome(App app) {
    runtime::sleep_for(PANEL_AFTER_WELCOME);
    open_panel(app);
}

}  // namespace qk::app
