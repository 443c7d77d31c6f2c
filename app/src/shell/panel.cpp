#include "shell/panel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <variant>

#include "base/numbers.hpp"
#include "lib/fatal.h"
#include "runtime/clock.hpp"
#include "shell/islands.h"
#include "shell/wall_clock.h"

namespace qk::app {

using runtime::App;
using runtime::Json;
using runtime::LogicalSize;
using runtime::Window;

std::atomic<bool> SHOW_PANEL_WHEN_READY{false};

namespace {

constexpr const char* kPanelLabel = "main";
constexpr double kPanelWidth = 380.0;
constexpr double kMinHeight = 200.0;
constexpr double kMaxHeight = 2000.0;
constexpr double kMargin = 8.0;
constexpr double kMinRoom = 200.0;
constexpr auto kFadeOut = std::chrono::milliseconds(150);
constexpr std::uint64_t kFocusGraceMs = 700;

// Each held only to copy a value in or out, never across a runtime call.
std::mutex PANEL_HEIGHT_MUTEX;
std::optional<double> PANEL_HEIGHT;
std::mutex TRAY_ANCHOR_MUTEX;
std::optional<TrayAnchor> TRAY_ANCHOR;
std::mutex PANEL_LAYOUT_MUTEX;
std::optional<PanelLayout> PANEL_LAYOUT;

std::atomic<bool> PANEL_CLOSING{false};
std::atomic<std::uint64_t> PANEL_CLOSE_GENERATION{0};

template <class T>
std::optional<T> copy_of(std::mutex& m, const std::optional<T>& value) {
    std::lock_guard lock(m);
    return value;
}

template <class T>
void store(std::mutex& m, std::optional<T>& slot, std::optional<T> value) {
    std::lock_guard lock(m);
    slot = std::move(value);
}

// The tray icon's own rectangle in physical pixels, when the runtime knows a usable one.
std::optional<TrayAnchor> tray_icon_rect(const App& app, double scale) {
    auto tray = app.tray_by_id(kPanelLabel);
    if (!tray) return std::nullopt;
    auto rect = tray->rect();
    if (!rect || !*rect) return std::nullopt;
    TrayAnchor a;
    std::visit(
        [&](const auto& p) {
            if constexpr (std::is_same_v<std::decay_t<decltype(p)>, runtime::LogicalPosition>) {
                a.x = p.x * scale;
                a.y = p.y * scale;
            } else {
                a.x = p.x;
                a.y = p.y;
            }
        },
        (**rect).position);
    std::visit(
        [&](const auto& s) {
            if constexpr (std::is_same_v<std::decay_t<decltype(s)>, runtime::LogicalSize>) {
                a.width = s.width * scale;
                a.height = s.height * scale;
            } else {
                a.width = s.width;
                a.height = s.height;
            }
        },
        (**rect).size);
    if (!(a.width > 0)) return std::nullopt;
    return a;
}

void show_panel_here(const App& app) {
    auto window = app.get_window(kPanelLabel);
    if (!window) return;
    // The counter first: a pending hide that reads it now is already cancelled.
    ++PANEL_CLOSE_GENERATION;
    PANEL_CLOSING.store(false);
    std::optional<LogicalSize> size;
    if (auto height = copy_of(PANEL_HEIGHT_MUTEX, PANEL_HEIGHT)) size = LogicalSize{kPanelWidth, *height};
    place_panel(app, *window, size);
    base::ignore_result(window->show(), "a panel closed meanwhile has nothing left to show");
    base::ignore_result(window->unminimize(), "a panel closed meanwhile has nothing left to show");
    base::ignore_result(window->set_focus(), "a panel closed meanwhile has nothing left to show");
    base::ignore_result(app.emit_to(kPanelLabel, "panel-open", nullptr),
                        "a panel closed meanwhile has no page to tell");
}

void hide_panel_here(const App& app) {
    auto window = app.get_window(kPanelLabel);
    if (!window) return;
    auto visible = window->is_visible();
    if (!visible || !*visible) return;
    if (PANEL_CLOSING.exchange(true)) return;  // a fade-out is under way
    const std::uint64_t generation = ++PANEL_CLOSE_GENERATION;
    base::ignore_result(app.emit_to(kPanelLabel, "panel-closing", nullptr),
                        "a panel closed meanwhile has no page to tell");
    start_detached([window = *window, generation] { panel_hide_thread(window, generation); },
                   "could not start the panel hide thread", "panel-hide");
}

}  // namespace

Json panel_layout_value(const std::optional<PanelLayout>& layout) {
    if (!layout) return nullptr;
    Json out = Json::object();
    out["caret"] = layout->caret ? Json(*layout->caret) : Json(nullptr);
    out["room"] = layout->room;
    out["iconHidden"] = layout->icon_hidden;
    return out;
}

runtime::Status create_panel_window(const App& app) {
    runtime::WindowBuilder b;
    b.label = kPanelLabel;
    b.page = "index.html";
    b.title = "Quellkey";
    b.initialization_scripts = {"window.__QK_SHELL = 'panel';"};
    b.inner_size = LogicalSize{kPanelWidth, 560.0};
    b.visible = false;
    b.decorations = false;
    b.transparent = true;
    b.always_on_top = true;
    b.skip_taskbar = true;
    b.resizable = false;
    b.shadow = false;
    b.on_page_load = [](Window window, const runtime::PageLoadEvent& event) { panel_page_loaded(window, event); };
    auto built = app.build_window(std::move(b));
    if (!built) return built.status();
    // The handler reaches the application through the window it is given, so the window
    // holds no handle of the application that owns it.
    return built->on_window_event(
        [](Window window, const runtime::WindowEvent& event) { panel_focus_lost(window.app(), event); });
}

// A show and the end of a fade are each carried out on the event-loop thread as one step,
// so a show can never land between the fade's check and its hide.
void show_panel(const App& app) {
    base::ignore_result(app.run_on_main_thread_sync([&app] { show_panel_here(app); }),
                        "fails only once the loop has ended: no panel is left");
}

void open_panel(const App& app) {
    store(TRAY_ANCHOR_MUTEX, TRAY_ANCHOR, std::optional<TrayAnchor>());
    show_panel(app);
}

void hide_panel(const App& app) {
    base::ignore_result(app.run_on_main_thread_sync([&app] { hide_panel_here(app); }),
                        "fails only once the loop has ended: no panel is left");
}

void panel_hide_thread(Window window, std::uint64_t generation) {
    runtime::sleep_for(kFadeOut);
    const App& app = window.app();
    base::ignore_result(app.run_on_main_thread_sync([&window, generation] {
        if (PANEL_CLOSE_GENERATION.load() != generation) return;  // a newer show or hide owns the panel
        base::ignore_result(window.hide(), "a panel closed meanwhile is hidden already");
        PANEL_CLOSING.store(false);
    }), "fails only once the loop has ended: no panel is left");
}

void toggle_panel(const App& app, TrayAnchor rect) {
    if (auto window = app.get_window(kPanelLabel)) {
        auto visible = window->is_visible();
        if (visible && *visible) {
            hide_panel(app);
            return;
        }
    }
    store(TRAY_ANCHOR_MUTEX, TRAY_ANCHOR, std::optional<TrayAnchor>(rect));
    show_panel(app);
}

void place_panel(const App& app, const Window& window, std::optional<LogicalSize> size) {
    auto read_scale = window.scale_factor();
    const double s = read_scale && runtime::is_valid_scale_factor(*read_scale) ? *read_scale : 1.0;

    double W = 0;
    double H = 0;
    if (size) {
        W = size->width * s;
        H = size->height * s;
    } else {
        auto outer = window.outer_size();
        if (!outer) return;
        W = outer->width;
        H = outer->height;
    }
    const double m = kMargin * s;

    std::optional<TrayAnchor> anchor = copy_of(TRAY_ANCHOR_MUTEX, TRAY_ANCHOR);
    if (!anchor) anchor = tray_icon_rect(app, s);

    std::optional<runtime::Monitor> monitor;
    if (anchor) {
        auto at = app.monitor_from_point(anchor->x, anchor->y);
        if (at && *at) monitor = **at;
    }
    if (!monitor) {
        auto primary = app.primary_monitor();
        if (!primary || !*primary) return;
        monitor = **primary;
    }
    const double x0 = monitor->work_area_position.x;
    const double y0 = monitor->work_area_position.y;
    const double ww = monitor->work_area_size.width;
    const double wh = monitor->work_area_size.height;

    double x = 0;
    double y = 0;
    if (anchor) {
        // Centred on the icon, kept inside the work area; a work area narrower than the
        // panel and its margins puts the panel at the left margin.
        x = std::clamp(anchor->x + anchor->width / 2 - W / 2, x0 + m, std::max(x0 + m, x0 + ww - W - m));
        // Below an icon in the upper half (a taskbar at the top), above it otherwise.
        y = anchor->y < y0 + wh / 2 ? anchor->y + anchor->height : anchor->y - H;
    } else {
        x = x0 + ww - W - m;
        y = y0;
    }
    // A panel taller than the work area is aligned with its top.
    y = std::clamp(y, y0, std::max(y0 + wh - H, y0));

    base::ignore_result(window.set_position(runtime::PhysicalPosition{base::round_to_i32(x), base::round_to_i32(y)}),
                        "a panel closed meanwhile has nothing left to place");

    const double room = std::max(wh / s - 8.0, kMinRoom);
    base::ignore_result(app.emit_to(kPanelLabel, "panel-caret", nullptr),
                        "a panel closed meanwhile has no page to tell");
    base::ignore_result(app.emit_to(kPanelLabel, "panel-room", room), "a panel closed meanwhile has no page to tell");
    base::ignore_result(app.emit_to(kPanelLabel, "panel-icon-hidden", false),
                        "a panel closed meanwhile has no page to tell");
    store(PANEL_LAYOUT_MUTEX, PANEL_LAYOUT, std::optional<PanelLayout>(PanelLayout{std::nullopt, room, false}));
}

void fit_panel(const App& app, double height) {
    auto window = app.get_window(kPanelLabel);
    if (!window) return;
    const double h = std::clamp(height, kMinHeight, kMaxHeight);
    store(PANEL_HEIGHT_MUTEX, PANEL_HEIGHT, std::optional<double>(h));
    base::ignore_result(window->set_size(LogicalSize{kPanelWidth, h}),
                        "a panel closed meanwhile has nothing left to size");
    auto visible = window->is_visible();
    // A hidden panel is placed at its next show.
    if (visible && *visible) place_panel(app, *window, LogicalSize{kPanelWidth, h});
}

std::optional<PanelLayout> panel_layout() { return copy_of(PANEL_LAYOUT_MUTEX, PANEL_LAYOUT); }

void panel_focus_lost(const App& app, const runtime::WindowEvent& event) {
    if (event.kind != runtime::WindowEvent::Kind::focused || event.focused) return;
    const std::uint64_t now = wall_clock_ms();
    const std::uint64_t shown = ISLANDS_SHOWN_AT_MS.load();
    const std::uint64_t elapsed = now > shown ? now - shown : 0;
    // Showing the islands during a preview can take the focus for a moment; that must
    // not close the panel the user is working in.
    if (elapsed >= kFocusGraceMs) hide_panel(app);
}

void panel_page_loaded(const Window& window, const runtime::PageLoadEvent& event) {
    if (event.kind != runtime::PageLoadKind::finished) return;
    if (SHOW_PANEL_WHEN_READY.exchange(false)) open_panel(window.app());
}

}  // namespace qk::app
