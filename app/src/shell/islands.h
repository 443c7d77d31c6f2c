#pragma once
// The islands: one small always-on-top window at the top centre of every monitor,
// labelled "island-" and the monitor's index, shown while a lock arms or runs, for a
// short after-glow when it ends, and for a preview while the user shapes them.

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/app.hpp"
#include "shell/island_prefs.h"

namespace qk::app {

// Chooses only the islands' shape: the pages learn the lock's state from their events.
enum class IslandMode { arming, locked, unlocked };

// An island preview is showing (the command "island_previewing").
extern std::atomic<bool> ISLAND_PREVIEWING;
// Bumped by every accepted preview request; only the newest request's end acts.
extern std::atomic<std::uint64_t> PREVIEW_GENERATION;
// Wall-clock milliseconds since 1970 of the last show_islands; the panel's focus rule reads it.
extern std::atomic<std::uint64_t> ISLANDS_SHOWN_AT_MS;

// The island's size in logical pixels for a mode, width and scale clamped.
runtime::LogicalSize island_size(const IslandPrefs& prefs, IslandMode mode);
// The mode an open island is shown in, told from its shape: `shown_with` are the
// preferences it was last sized with. A hidden island, or one whose visibility cannot be
// read, counts as locked; a visible one whose size cannot be read as arming.
IslandMode shown_island_mode(const runtime::Window& window, const IslandPrefs& shown_with);
// The island page's initialization script, carrying the preferences it starts with.
std::string island_init_script(const IslandPrefs& prefs);

// Shows an island on every monitor, reusing the open ones.
void show_islands(const runtime::App& app, IslandMode mode);
// Centres the island on monitor `index` (the whole monitor, 8 below its top) and sizes
// it; leaves it alone when that monitor is gone or the monitors cannot be read.
void place_island(const runtime::Window& window, std::size_t index, const runtime::App& app,
                  double width, double height);
// Ends a preview and closes every island.
void hide_islands(const runtime::App& app);
// Body of the command "preview_island": islands in locked mode for 4 s after the last
// request, only while no lock arms or runs.
void preview_island(const runtime::App& app);
// The preview's two delayed actions.
void preview_refocus_thread(runtime::App app);
void preview_end_thread(runtime::App app, std::uint64_t generation);

}  // namespace qk::app
