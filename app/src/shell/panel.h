#pragma once
// The panel: the hidden-at-start window "main" next to the tray icon. It is only ever
// shown and hidden, never closed; a hide is announced to the page and carried out 150 ms
// later, and any show in between cancels it.

#include <atomic>
#include <cstdint>
#include <optional>

#include "runtime/app.hpp"
#include "runtime/json.hpp"

namespace qk::app {

// The tray icon's rectangle in physical pixels.
struct TrayAnchor {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const TrayAnchor&) const = default;
};

// The last placement of the panel, as the page may ask for it.
struct PanelLayout {
    std::optional<double> caret;  // logical x of the caret; never known on this platform
    double room = 0;              // logical height the page may use
    bool icon_hidden = false;     // the system hides the tray icon; never on this platform
    bool operator==(const PanelLayout&) const = default;
};

// {"caret":null,"room":1032.0,"iconHidden":false}, or null before the first placement.
runtime::Json panel_layout_value(const std::optional<PanelLayout>& layout);

// Set by start-up when the panel is to open as soon as its page has loaded; taken by the
// first finished page load.
extern std::atomic<bool> SHOW_PANEL_WHEN_READY;

// Builds the hidden panel window. The runtime's build error is returned unchanged.
runtime::Status create_panel_window(const runtime::App& app);

// Places, shows and focuses the panel and tells its page; cancels a fade under way.
void show_panel(const runtime::App& app);
// Shows the panel at the tray icon's current rectangle, not at an earlier click.
void open_panel(const runtime::App& app);
// Starts the fade-out of a visible panel; does nothing while one is under way.
void hide_panel(const runtime::App& app);
// A left click on the tray icon: hides a visible panel, else shows it at `rect`.
void toggle_panel(const runtime::App& app, TrayAnchor rect);
// Moves the panel next to the tray icon (or to the top right corner of the primary
// monitor's work area) and tells the page how much room it has. With no size the
// window's current outer size is used.
void place_panel(const runtime::App& app, const runtime::Window& window,
                 std::optional<runtime::LogicalSize> size);
// Body of the command "fit_panel": the height the page asks for, in logical pixels.
void fit_panel(const runtime::App& app, double height);
// Body of the command "panel_layout".
std::optional<PanelLayout> panel_layout();

// The panel's window-event handler: a loss of focus hides the panel, except within
// 700 ms of the islands being shown.
void panel_focus_lost(const runtime::App& app, const runtime::WindowEvent& event);
// The panel's page-load handler.
void panel_page_loaded(const runtime::Window& window, const runtime::PageLoadEvent& event);
// The delayed hide started by hide_panel with the close generation it bumped to.
void panel_hide_thread(runtime::Window window, std::uint64_t generation);

}  // namespace qk::app
