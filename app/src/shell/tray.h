#pragma once
// The tray icon "main": the program's one permanent presence on screen. A left-button
// release toggles the panel at the icon; a right-button release opens the menu of quick
// locks, the panel, the tour and quit.

#include <vector>

#include "runtime/app.hpp"
#include "runtime/tray.hpp"
#include "shell/panel.h"

namespace qk::app {

// The eight entries, in order; the menu never changes afterwards.
std::vector<runtime::MenuEntry> tray_menu_entries();

// Builds and registers the icon with the idle image; the runtime's error when it cannot.
runtime::Status build_tray(const runtime::App& app);

// Every menu event of the application.
void tray_menu_chosen(const runtime::App& app, const runtime::MenuEvent& event);
// Every event of the icon; only a left-button release acts.
void tray_icon_clicked(const runtime::App& app, const runtime::TrayIconEvent& event);

// The icon's rectangle in physical pixels: a logical half is multiplied by `scale`.
TrayAnchor physical_tray_rect(const runtime::Rect& rect, double scale);

}  // namespace qk::app
