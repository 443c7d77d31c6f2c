/*
 * Sets up the tray icon and routes its events. build_tray registers the icon with the idle image
 * and tooltip, the fixed menu and two capture-free handlers. Menu events are matched by entry id
 * and sent to panel opening, quitting, a quick lock or the welcome tour. Icon events act only on a
 * left-button release: the icon's rectangle is converted to physical pixels with the panel
 * window's scale, and the panel is toggled there. The ids in tray_menu_entries must match the
 * strings compared in tray_menu_chosen, because an id that matches nothing is silently ignored.
 */
#include "shell/tray.h"

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "lib/app_state.h"
#include "lib/launch.h"
#include "lib/session.h"
#include "shell/welcome.h"

namespace qk::app {

using runtime::App;

std::vector<runtime::MenuEntry> tray_menu_entries() {
    return {
        runtime::menu_item("lock-60", "Lock for 1 minute"),
        runtime::menu_item("lock-120", "Lock for 2 minutes"),
        runtime::menu_item("lock-300", "Lock for 5 minutes"),
        runtime::menu_item("lock-forever", "Lock until I unlock"),
        runtime::menu_separator(),
        runtime::menu_item("open", "Open Quellkey\u2026"),
        runtime::menu_item("welcome", "Welcome tour\u2026"),
        runtime::menu_item("quit", "Quit Quellkey"),
    };
}

runtime::Status build_tray(const App& app) {
    runtime::TrayBuilder b;
    b.id = "main";
    b.icon = tray_icon_image(false);
    b.icon_as_template = false;
    b.tooltip = std::string(tray_tooltip(LockPhase::idle));
    b.menu = tray_menu_entries();
    // Left clicks must reach tray_icon_clicked, which toggles the panel, instead of opening the
    // menu.
    b.show_menu_on_left_click = false;
    // The lambdas capture nothing, so each handler works only with the App that the runtime passes
    // in.
    b.on_menu_event = [](App app, const runtime::MenuEvent& event) { tray_menu_chosen(app, event); };
    b.on_tray_event = [](App app, const runtime::TrayIconEvent& event) { tray_icon_clicked(app, event); };
    return app.build_tray(std::move(b));
}

void tray_menu_chosen(const App& app, const runtime::MenuEvent& event) {
    const std::string& id = event.id;
    if (id == "open") {
        open_panel(app);
    } else if (id == "quit") {
        quit_app(app);
    } else if (id == "lock-60") {
        tray_quick_lock(app, 60);
    } else if (id == "lock-120") {
        tray_quick_lock(app, 120);
    } else if (id == "lock-300") {
        tray_quick_lock(app, 300);
    } else if (id == "lock-forever") {
        // No duration given: the lock lasts until the user unlocks.
        tray_quick_lock(app, std::nullopt);
    } else if (id == "welcome") {
        // From the menu a tour that cannot open shows and prints nothing.
        base::ignore_result(open_welcome(app), "from the menu a tour that cannot open shows and prints nothing");
    }
}

// The position and the size are each a variant that is either logical or physical, and only a
// logical half is scaled. For example, a logical position (10, 20) at scale 2 becomes (20, 40),
// while a physical size of 32×32 stays 32×32.
TrayAnchor physical_tray_rect(const runtime::Rect& rect, double scale) {
    TrayAnchor a;
    std::visit(
        [&](const auto& p) {
            const bool logical = std::is_same_v<std::decay_t<decltype(p)>, runtime::LogicalPosition>;
            a.x = logical ? p.x * scale : p.x;
            a.y = logical ? p.y * scale : p.y;
        },
        rect.position);
    std::visit(
        [&](const auto& s) {
            const bool logical = std::is_same_v<std::decay_t<decltype(s)>, runtime::LogicalSize>;
            a.width = logical ? s.width * scale : s.width;
            a.height = logical ? s.height * scale : s.height;
        },
        rect.size);
    return a;
}

void tray_icon_clicked(const App& app, const runtime::TrayIconEvent& event) {
    if (event.kind != runtime::TrayIconEvent::Kind::click || event.button != runtime::MouseButton::left ||
        event.button_state != runtime::MouseButtonState::up)
        return;
    // The scale stays 1.0 when there is no "main" window, or when its factor cannot be read or is
    // not valid, so logical values then pass through unchanged.
    double scale = 1.0;
    if (auto panel = app.get_window("main")) {
        // A scale the runtime could not convert with is no scale at all.
        auto read = panel->scale_factor();
        if (read && runtime::is_valid_scale_factor(*read)) scale = *read;
    }
    toggle_panel(app, physical_tray_rect(event.rect, scale));
}

}  // namespace qk::app
