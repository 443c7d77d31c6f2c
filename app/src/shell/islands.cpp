/*
 * Opens, sizes, places and closes the islands, and runs their timed preview. show_islands and
 * hide_islands do their work on the event-loop thread through run_on_main_thread_sync. Each island
 * window is looked up by its label, so open windows are reused rather than rebuilt. preview_island
 * bumps PREVIEW_GENERATION and starts two detached threads. One gives the focus back to a visible
 * panel after 80 ms; the other ends the preview after 4 s, but only if no newer request arrived
 * since. Every show stamps ISLANDS_SHOWN_AT_MS, which the panel's focus rule reads.
 */
#include "shell/islands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "lib/app_state.h"
#include "lib/fatal.h"
#include "lib/system_status.h"
#include "runtime/clock.hpp"
#include "shell/wall_clock.h"

namespace qk::app {

using runtime::App;
using runtime::LogicalSize;
using runtime::Window;

std::atomic<bool> ISLAND_PREVIEWING{false};
std::atomic<std::uint64_t> PREVIEW_GENERATION{0};
std::atomic<std::uint64_t> ISLANDS_SHOWN_AT_MS{0};

namespace {

constexpr std::string_view kIslandPrefix = "island-";
constexpr auto kRefocusDelay = std::chrono::milliseconds(80);
constexpr auto kPreviewLength = std::chrono::seconds(4);

// An unset scale counts as 1.0; 2.0 becomes 1.3 and 0.5 becomes 0.85.
double island_scale(const IslandPrefs& prefs) { return std::clamp(prefs.scale.value_or(1.0), 0.85, 1.3); }
// An unset width counts as 480; 700 becomes 640 and 300 becomes 420.
double island_width(const IslandPrefs& prefs) { return std::clamp(prefs.width.value_or(480.0), 420.0, 640.0); }

runtime::WindowBuilder island_builder(std::size_t index, LogicalSize size, const std::string& script) {
    runtime::WindowBuilder b;
    // show_islands_here finds a window again by this label to reuse it, and hide_islands_here
    // closes every window whose label starts with the prefix.
    b.label = std::string(kIslandPrefix) + std::to_string(index);
    b.page = "island.html";
    b.title = "Quellkey";
    b.initialization_scripts = {script};
    b.inner_size = size;
    b.visible = true;
    b.decorations = false;
    b.transparent = true;
    b.always_on_top = true;
    b.skip_taskbar = true;
    b.resizable = false;
    b.shadow = false;
    b.focused = false;
    b.visible_on_all_workspaces = true;
    return b;
}

void show_islands_here(const App& app, IslandMode mode) {
    // Stamped before any window opens, so a focus loss these windows cause falls inside the
    // panel's 700 ms grace.
    ISLANDS_SHOWN_AT_MS.store(wall_clock_ms());
    auto listed = app.monitors();
    // A failed monitor read gives an empty list, so nothing is opened or placed.
    const std::vector<runtime::Monitor> monitors = listed ? std::move(*listed) : std::vector<runtime::Monitor>{};
    // Only newly built windows receive this script; a reused window keeps the script it was built
    // with.
    const std::string script = island_init_script(current_island_prefs());
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const LogicalSize size = island_size(current_island_prefs(), mode);
        std::optional<Window> window = app.get_window(std::string(kIslandPrefix) + std::to_string(i));
        if (!window) {
            auto built = app.build_window(island_builder(i, size, script));
            if (!built) {
                std::fprintf(stderr, "could not open the island on monitor %zu: %s\n", i, built.error().text.c_str());
                // A monitor whose island cannot be built is skipped; the other monitors still get
                // theirs.
                continue;
            }
            window = std::move(*built);
        }
        // Position and size are applied to reused windows too, which is how a change from arming
        // to locked reshapes an island that is already open.
        place_island(*window, i, app, size.width, size.height);
        base::ignore_result(window->show(), "an island closed meanwhile is opened again at the next show");
    }
}

void hide_islands_here(const App& app) {
    // Cleared first, so any hide also ends the preview state.
    ISLAND_PREVIEWING.store(false);
    for (const std::string& label : app.window_labels())
        if (label.starts_with(kIslandPrefix))
            base::ignore_result(Window(app, label).close(), "one that went meanwhile is not there to close");
}

}  // namespace

LogicalSize island_size(const IslandPrefs& prefs, IslandMode mode) {
    const double s = island_scale(prefs);
    const double w = island_width(prefs);
    // With defaults this gives 480 × 96; with width 420 and scale 1.3 it gives 546 × 124.8.
    if (mode == IslandMode::locked) return {s * w, s * 96.0};
    // Both arming and unlocked take this shape. With defaults: max(380, 340) = 380, so 380 × 80.
    // With width 420 and scale 1.3: max(320, 340) = 340, so 442 × 104.
    return {s * std::max(w - 100.0, 340.0), s * 80.0};
}

IslandMode shown_island_mode(const Window& window, const IslandPrefs& shown_with) {
    const auto visible = window.is_visible();
    if (!visible || !*visible) return IslandMode::locked;
    const auto outer = window.outer_size();
    const auto scale = window.scale_factor();
    if (!outer || !scale || !runtime::is_valid_scale_factor(*scale)) return IslandMode::arming;
    // The two shapes the island can have with the preferences it was sized with; the
    // nearer height wins, which also absorbs a window manager's rounding.
    const double height = outer->height / *scale;
    const double locked = island_size(shown_with, IslandMode::locked).height;
    const double arming = island_size(shown_with, IslandMode::arming).height;
    // Example with default prefs: 192 physical px at scale 2 is 96 logical, which matches locked.
    // A height of 90 is 6 from locked and 10 from arming, so it is locked. A tie also goes to
    // locked.
    return std::abs(height - locked) <= std::abs(height - arming) ? IslandMode::locked : IslandMode::arming;
}

std::string island_init_script(const IslandPrefs& prefs) {
    // The preferences are pasted into the script as a JSON object literal.
    return "window.__QK_ISLAND = { platform: '" + std::string(PLATFORM_TEXT) +
           "', notch: false, prefs: " + serialize_island_prefs(prefs) + " };";
}

// Islands are built, re-placed and closed on the event-loop thread as one step, so a show
// and a hide asked for from different threads never interleave window by window.
void show_islands(const App& app, IslandMode mode) {
    base::ignore_result(app.run_on_main_thread_sync([&app, mode] { show_islands_here(app, mode); }),
                        "fails only once the loop has ended: no island is left");
}

void hide_islands(const App& app) {
    base::ignore_result(app.run_on_main_thread_sync([&app] { hide_islands_here(app); }),
                        "fails only once the loop has ended: no island is left");
}

void place_island(const Window& window, std::size_t index, const App& app, double width, double height) {
    auto monitors = app.monitors();
    if (!monitors || index >= monitors->size()) return;
    const runtime::Monitor& m = (*monitors)[index];
    const double f = m.scale_factor;
    // Example: a monitor 2560 physical px wide at scale 2, at x 0, with a width of 480 gives (1280
    // − 480) / 2 = 400. The position is also divided by the monitor's own factor.
    const double x = (m.size.width / f - width) / 2.0 + m.position.x / f;
    // The 8 px are measured from the monitor's top edge, not from its work area.
    const double y = 8.0 + m.position.y / f;
    base::ignore_result(window.set_position(runtime::LogicalPosition{x, y}),
                        "an island closed meanwhile has nothing left to place");
    base::ignore_result(window.set_size(LogicalSize{width, height}),
                        "an island closed meanwhile has nothing left to size");
}

void preview_island(const App& app) {
    // While a lock arms or runs, the request is dropped and the lock's islands are left alone.
    if (!is_idle(app.state<AppState>())) return;
    // Bumped before the show, so every earlier end thread finds its generation stale.
    const std::uint64_t generation = ++PREVIEW_GENERATION;
    // Only the first request of a run shows the islands, emits the event and starts the re-focus
    // thread. Later requests only start a new end thread, so requests at 0 s and 3 s end the
    // preview at 7 s.
    if (!ISLAND_PREVIEWING.exchange(true)) {
        show_islands(app, IslandMode::locked);
        base::ignore_result(app.emit("island-preview", nullptr), "fails only once the loop has ended: no page is left");
        start_detached([app] { preview_refocus_thread(app); }, "could not start the preview re-focus thread",
                       "preview-focus");
    }
    start_detached([app, generation] { preview_end_thread(app, generation); }, "could not start the preview end thread",
                   "preview-end");
}

void preview_refocus_thread(App app) {
    runtime::sleep_for(kRefocusDelay);
    // Showing the islands may have taken the focus from an open panel; give it back.
    auto panel = app.get_window("main");
    // Only the panel window "main" gets the focus back, and only while it is visible.
    if (!panel) return;
    auto visible = panel->is_visible();
    if (visible && *visible) base::ignore_result(panel->set_focus(), "a panel closed meanwhile needs no focus back");
}

void preview_end_thread(App app, std::uint64_t generation) {
    runtime::sleep_for(kPreviewLength);
    // Checked and carried out in one step on the loop, where previews and lock starts run
    // too: a lock that began, or a preview asked for again, between the check and the
    // close would otherwise lose its islands.
    base::ignore_result(app.run_on_main_thread_sync([&app, generation] {
        // A newer preview request owns the end; this one does nothing.
        if (PREVIEW_GENERATION.load() != generation) return;
        ISLAND_PREVIEWING.store(false);
        // During a lock the islands belong to the lock.
        if (is_idle(app.state<AppState>())) hide_islands_here(app);
    }), "fails only once the loop has ended: no island is left");
}

}  // namespace qk::app
