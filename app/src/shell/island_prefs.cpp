/*
 * Keeps the island preferences in memory under one mutex, reads and writes them as JSON, and saves
 * them to "island.json" in the app data directory. The file reader is strict: a leading byte-order
 * mark, comments, syntax errors and a key repeated where fields are read all fail, and the value
 * may be an object or a four-element array in the field order. Setting new preferences replaces
 * the memory copy, starts a delayed save thread, resizes and places every island window, and sends
 * "island-prefs". A generation counter makes sure that, of several sets within the save delay,
 * only the last one's thread writes.
 */
#include "shell/island_prefs.h"

#include <array>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "lib/fatal.h"
#include "lib/files.h"
#include "runtime/clock.hpp"
#include "shell/islands.h"

namespace qk::app {

using runtime::Json;

// Bumped by each set; a save thread writes only if no later set bumped it during its delay.
std::atomic<std::uint64_t> ISLAND_PREFS_SAVE_GENERATION{0};

namespace {

std::mutex ISLAND_PREFS_MUTEX;
IslandPrefs ISLAND_PREFS;

// The field order shared by the object reader, the array form and the duplicate check: indices 0
// to 2 are the numbers, 3 is the layer.
constexpr std::array<const char*, 4> kFieldNames = {"width", "radius", "scale", "layer"};
constexpr auto kSaveDelay = std::chrono::milliseconds(400);

// How the reader names a value it did not expect.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        // Integers are shown with their written digits, for example "integer `3`".
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "string " + v.dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

runtime::Error invalid_type(const Json& found, const char* expected) {
    return runtime::fail("invalid type: " + describe(found) + ", expected " + expected);
}

// Null leaves the field unset; any number, integer or floating, is taken as a double.
runtime::Result<std::optional<double>> read_number(const Json& v) {
    if (v.is_null()) return std::optional<double>();
    if (v.is_number()) return std::optional<double>(v.get<double>());
    return invalid_type(v, "f64");
}

runtime::Result<IslandLayer> layer_named(const std::string& name) {
    if (name == "everything") return IslandLayer::everything;
    if (name == "windows") return IslandLayer::windows;
    return runtime::fail("unknown variant `" + name + "`, expected `everything` or `windows`");
}

runtime::Result<std::optional<IslandLayer>> read_layer(const Json& v) {
    if (v.is_null()) return std::optional<IslandLayer>();
    if (v.is_string()) {
        auto layer = layer_named(v.get<std::string>());
        if (!layer) return runtime::fail(layer.error());
        return std::optional<IslandLayer>(*layer);
    }
    // The externally tagged form of a variant without data: {"windows": null}.
    if (v.is_object() && v.size() == 1) {
        const auto entry = v.begin();
        auto layer = layer_named(entry.key());
        if (!layer) return runtime::fail(layer.error());
        // A tagged form carrying data, for example {"windows": 1}, fails here as not a unit
        // variant.
        if (!entry.value().is_null()) return invalid_type(entry.value(), "unit variant");
        return std::optional<IslandLayer>(*layer);
    }
    return invalid_type(v, "enum IslandLayer");
}

// Reads the four fields from their values in order; a missing one stays unset.
runtime::Result<IslandPrefs> read_fields(const std::array<const Json*, 4>& values) {
    IslandPrefs prefs;
    // Pointers in kFieldNames order, so values[i] fills the matching field.
    std::array<std::optional<double>*, 3> numbers = {&prefs.width, &prefs.radius, &prefs.scale};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (!values[i]) continue;
        auto number = read_number(*values[i]);
        if (!number) return runtime::fail(number.error());
        *numbers[i] = *number;
    }
    if (values[3]) {
        auto layer = read_layer(*values[3]);
        if (!layer) return runtime::fail(layer.error());
        prefs.layer = *layer;
    }
    return prefs;
}

// Finds a key given twice in an object whose keys are read: the whole object, and an
// object standing in a field's place (the layer's tagged form). Values of keys that are
// not read may repeat keys freely.
class DuplicateKeys {
public:
    // Always returns true, so the parser keeps every value; the callback only observes keys and
    // container boundaries.
    bool on_event(Json::parse_event_t event, const Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open(/*object=*/true);
                break;
            case Json::parse_event_t::array_start:
                open(/*object=*/false);
                break;
            case Json::parse_event_t::key:
                on_key(parsed.get<std::string>());
                break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                // The closed container is popped first, then counted as one value of its parent.
                if (!stack_.empty()) stack_.pop_back();
                count_value();
                break;
            case Json::parse_event_t::value:
                count_value();
                break;
        }
        return true;
    }

    const std::optional<std::string>& duplicate() const { return duplicate_; }

private:
    struct Container {
        bool object = false;
        bool checked = false;
        std::set<std::string> keys;
        std::string last_key;
        std::size_t values = 0;
    };

    // A container is checked when it is the whole value, or a direct child of the outer container
    // in a field's place: under one of the four keys in an object, or among the first four
    // elements in an array. So {"layer":{"windows":null,"windows":null}} reports "windows", while
    // {"extra":{"a":1,"a":2}} and anything nested deeper are not checked.
    bool in_field_place() const {
        if (stack_.empty()) return true;  // the whole value
        if (stack_.size() != 1) return false;
        const Container& parent = stack_.back();
        if (parent.object) {
            for (const char* name : kFieldNames)
                if (parent.last_key == name) return true;
            return false;
        }
        return parent.values < kFieldNames.size();
    }

    void open(bool object) {
        Container c;
        c.object = object;
        // Arrays are never checked, as they have no keys.
        c.checked = object && in_field_place();
        stack_.push_back(std::move(c));
    }

    void on_key(const std::string& key) {
        if (stack_.empty()) return;
        Container& c = stack_.back();
        c.last_key = key;
        // Only the first repeated key is kept.
        if (c.checked && !c.keys.insert(key).second && !duplicate_) duplicate_ = key;
    }

    void count_value() {
        if (!stack_.empty()) ++stack_.back().values;
    }

    std::vector<Container> stack_;
    std::optional<std::string> duplicate_;
};

}  // namespace

std::string_view write_island_layer(IslandLayer layer) {
    // Any layer other than everything is written as "windows".
    return layer == IslandLayer::everything ? "everything" : "windows";
}

namespace {

template <class J>
J prefs_to_json(const IslandPrefs& prefs) {
    // A number that is not finite is written as null (the writer would too, but the value
    // then also compares as null); a whole one keeps its ".0" when written.
    auto number = [](const std::optional<double>& v) { return v && std::isfinite(*v) ? J(*v) : J(nullptr); };
    J out = J::object();
    out["width"] = number(prefs.width);
    out["radius"] = number(prefs.radius);
    out["scale"] = number(prefs.scale);
    out["layer"] = prefs.layer ? J(std::string(write_island_layer(*prefs.layer))) : J(nullptr);
    return out;
}

}  // namespace

std::string serialize_island_prefs(const IslandPrefs& prefs) {
    return prefs_to_json<nlohmann::ordered_json>(prefs).dump();
}

Json island_prefs_value(const IslandPrefs& prefs) { return prefs_to_json<Json>(prefs); }

runtime::Result<IslandPrefs> read_island_prefs(const Json& value) {
    // Missing keys stay unset and keys other than the four are ignored.
    if (value.is_object()) {
        std::array<const Json*, 4> values{};
        for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
            const auto it = value.find(kFieldNames[i]);
            if (it != value.end()) values[i] = &*it;
        }
        return read_fields(values);
    }
    if (value.is_array()) {
        // The array form needs exactly four elements, nulls allowed.
        if (value.size() != kFieldNames.size())
            return runtime::fail("invalid length " + std::to_string(value.size()) +
                                 ", expected struct IslandPrefs with 4 elements");
        return read_fields({&value[0], &value[1], &value[2], &value[3]});
    }
    return invalid_type(value, "struct IslandPrefs");
}

runtime::Result<IslandPrefs> parse_island_prefs_file(std::string_view text) {
    // A byte-order mark is not JSON white space; the JSON reader would skip it silently.
    if (text.starts_with("\xEF\xBB\xBF"))
        return runtime::fail("expected value at line 1 column 1");
    DuplicateKeys duplicates;
    Json value;
    try {
        // With ignore_comments false, a comment in the file is a syntax error.
        value = Json::parse(
            text.begin(), text.end(),
            [&duplicates](int, Json::parse_event_t event, Json& parsed) {
                return duplicates.on_event(event, parsed);
            },
            /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const Json::exception& e) {
        // Syntax errors, text after the value, bytes that are not UTF-8 inside a string.
        return runtime::fail(e.what());
    }
    // Checked only after a successful parse, so a syntax error is reported before a duplicate.
    if (duplicates.duplicate()) return runtime::fail("duplicate field `" + *duplicates.duplicate() + "`");
    return read_island_prefs(value);
}

std::optional<std::filesystem::path> island_prefs_path(const runtime::App& app) {
    auto dir = app.app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "island.json";
}

// Any failure (no data directory, no readable file, a parse error) leaves the default IslandPrefs,
// which then replaces the memory copy.
void load_island_prefs(const runtime::App& app) {
    IslandPrefs prefs;
    if (auto path = island_prefs_path(app)) {
        if (auto text = read_small_file(*path)) {
            if (auto read = parse_island_prefs_file(*text)) prefs = *read;
        }
    }
    std::lock_guard lock(ISLAND_PREFS_MUTEX);
    ISLAND_PREFS = prefs;
}

IslandPrefs current_island_prefs() {
    std::lock_guard lock(ISLAND_PREFS_MUTEX);
    return ISLAND_PREFS;
}

namespace {

// "island-" then an optional "+" and decimal digits within 64 bits: the monitor index.
std::optional<std::size_t> island_index(std::string_view label) {
    constexpr std::string_view prefix = "island-";
    if (!label.starts_with(prefix)) return std::nullopt;
    std::string_view digits = label.substr(prefix.size());
    // "island-+12" gives 12 and "island-007" gives 7; "island-" and "island--1" give nothing.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Rejects a digit when n * 10 + d would pass UINT64_MAX, for example
        // "island-18446744073709551616".
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    // Matters only where size_t is narrower than 64 bits.
    if (n > SIZE_MAX) return std::nullopt;
    return static_cast<std::size_t>(n);
}

}  // namespace

void set_island_prefs(const runtime::App& app, const IslandPrefs& prefs) {
    IslandPrefs previous;
    {
        std::lock_guard lock(ISLAND_PREFS_MUTEX);
        previous = ISLAND_PREFS;
        ISLAND_PREFS = prefs;
    }

    // Taken after the memory copy is replaced, so the thread it starts saves preferences at least
    // as new as these.
    const std::uint64_t generation = ++ISLAND_PREFS_SAVE_GENERATION;
    start_detached([app, generation] { save_island_prefs_thread(app, generation); },
                   "could not start the island preferences save thread", "island-prefs");

    for (const std::string& label : app.window_labels()) {
        const auto index = island_index(label);
        if (!index) continue;
        auto window = app.get_window(label);
        if (!window) continue;
        // The shown mode is worked out against the previous preferences; the size then comes from
        // the new ones.
        const IslandMode mode = shown_island_mode(*window, previous);
        const runtime::LogicalSize size = island_size(prefs, mode);
        place_island(*window, *index, app, size.width, size.height);
    }

    // Sent after every island window has been resized and placed.
    base::ignore_result(app.emit("island-prefs", island_prefs_value(prefs)),
                        "fails only once the loop has ended: no page is left");
}

void save_island_prefs_thread(runtime::App app, std::uint64_t generation) {
    runtime::sleep_for(kSaveDelay);
    // Sets at 0 and 300 ms: the first thread wakes at 400 ms, sees generation 2 rather than 1, and
    // returns; the second writes at 700 ms.
    if (ISLAND_PREFS_SAVE_GENERATION.load() != generation) return;
    const auto path = island_prefs_path(app);
    if (!path) return;
    std::error_code ignored;
    // A failure to create the directory is ignored; the write is still attempted.
    std::filesystem::create_directories(path->parent_path(), ignored);
    // A failed write leaves the old file whole; the preferences in memory stay as set.
    write_file_atomically(*path, serialize_island_prefs(current_island_prefs()));
}

}  // namespace qk::app
