#pragma once
// The welcome tour: the decorated window "welcome" shown on the first start (and from
// the tray menu), and the first-run marker "welcomed-v1" written whenever it is closed.
// Closing it hands over to the panel 320 ms later.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/app.hpp"

namespace qk::app {

inline constexpr std::string_view WELCOMED_MARKER = "welcomed-v1";
inline constexpr std::string_view WELCOME_LABEL = "welcome";
inline constexpr std::chrono::milliseconds PANEL_AFTER_WELCOME{320};

// "welcomed-v1" in the application-data folder; none when that folder is unknown.
std::optional<std::filesystem::path> welcomed_marker_path(const runtime::App& app);
// Whether the tour is done: any entry at the marker's path. Without a known folder the
// user counts as welcomed and is never shown the tour by itself.
bool is_welcomed(const runtime::App& app);
// Writes the marker ("1"), creating its folder; failures are ignored.
void mark_welcomed(const runtime::App& app);

// The window as it is built: hidden until its page has loaded, on the panel's theme.
runtime::WindowBuilder welcome_window(const runtime::App& app);
// Brings an open tour forward, or hides the panel and opens a new one. The error is the
// runtime's, when the window cannot be built.
runtime::Status open_welcome(const runtime::App& app);
// Body of the command "finish_welcome": closes the tour as its close button would.
void finish_welcome(const runtime::App& app);

void welcome_page_loaded(const runtime::Window& window, const runtime::PageLoadEvent& event);
// Every close request marks the tour done and opens the panel a moment later.
void welcome_close_requested(const runtime::Window& window, const runtime::WindowEvent& event);
// The delayed panel opening after the tour, on a thread of its own.
void open_panel_after_welcome(runtime::App app);

}  // namespace qk::app
