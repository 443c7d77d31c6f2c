#pragma once
// The user's choices for the islands' look, kept in memory, read from "island.json" at
// start-up and written back 400 ms after the last change. Values are kept exactly as
// given; only the islands' geometry clamps width and scale.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/app.hpp"
#include "runtime/json.hpp"

namespace qk::app {

enum class IslandLayer { everything, windows };

struct IslandPrefs {
    std::optional<double> width;   // logical px of the locked island before scaling
    std::optional<double> radius;  // corner radius, for the island page only
    std::optional<double> scale;
    std::optional<IslandLayer> layer;  // for the pages only
    bool operator==(const IslandPrefs&) const = default;
};

// "everything" or "windows".
std::string_view write_island_layer(IslandLayer layer);

// Compact, all four keys in order, an unset or non-finite value as null, a whole number
// with a fraction: {"width":480.0,"radius":null,"scale":null,"layer":"windows"}.
std::string serialize_island_prefs(const IslandPrefs& prefs);
// The same record as an event payload or command reply.
runtime::Json island_prefs_value(const IslandPrefs& prefs);

// Reads an already parsed value (the command argument): an object with any of the four
// keys, or an array of exactly four values. The error is the reader's message.
runtime::Result<IslandPrefs> read_island_prefs(const runtime::Json& value);
// Reads the file's text: the same forms, and also refuses a key given twice and any
// text after the value other than white space.
runtime::Result<IslandPrefs> parse_island_prefs_file(std::string_view text);

// Bumped by every set_island_prefs; a pending save writes only while it still holds the
// value it started with.
extern std::atomic<std::uint64_t> ISLAND_PREFS_SAVE_GENERATION;

// "island.json" in the application-data folder; none when that folder is unknown.
std::optional<std::filesystem::path> island_prefs_path(const runtime::App& app);
// Fills the preferences from the file; anything unreadable gives all unset.
void load_island_prefs(const runtime::App& app);
// A copy of the current preferences (also the body of "get_island_prefs").
IslandPrefs current_island_prefs();
// Body of "set_island_prefs": replaces all four fields, schedules the save, re-places
// the open islands and sends "island-prefs" to every window.
void set_island_prefs(const runtime::App& app, const IslandPrefs& prefs);
// The delayed save started by set_island_prefs with the generation it bumped to.
void save_island_prefs_thread(runtime::App app, std::uint64_t generation);

}  // namespace qk::app
