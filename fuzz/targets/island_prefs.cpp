// The island preferences as the program reads them: the text of "island.json", and the
// argument of set_island_prefs as the runtime hands it over (a value already parsed from
// the page's message). Any bytes must give preferences or a refusal. Whatever the file
// form accepts the command form accepts too, with the same preferences; and preferences
// written back (to the file, in an event) read again as themselves, a value that is not
// finite as unset.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "runtime/json.hpp"
#include "shell/island_prefs.h"

namespace {

using qk::app::IslandPrefs;

void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "island preferences: %s\n", what);
    std::abort();
}

// What a written and read again copy holds.
IslandPrefs as_written(IslandPrefs prefs) {
    for (std::optional<double>* v : {&prefs.width, &prefs.radius, &prefs.scale})
        if (*v && !std::isfinite(**v)) v->reset();
    return prefs;
}

void check_round_trip(const IslandPrefs& prefs) {
    const auto from_file = qk::app::parse_island_prefs_file(qk::app::serialize_island_prefs(prefs));
    require(from_file.ok(), "the written file does not read back");
    require(*from_file == as_written(prefs), "the written file reads back as other preferences");
    const auto from_value = qk::app::read_island_prefs(qk::app::island_prefs_value(prefs));
    require(from_value.ok(), "the sent value does not read back");
    require(*from_value == as_written(prefs), "the sent value reads back as other preferences");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto from_file = qk::app::parse_island_prefs_file(text);
    const qk::runtime::Json value = qk::runtime::Json::parse(text.begin(), text.end(), nullptr, false);
    std::optional<qk::runtime::Result<IslandPrefs>> from_command;
    if (!value.is_discarded()) from_command.emplace(qk::app::read_island_prefs(value));

    if (from_file.ok()) {
        require(from_command && from_command->ok(), "the file form accepts what the command form refuses");
        require(**from_command == *from_file, "the file and command forms read different preferences");
        check_round_trip(*from_file);
    }
    if (from_command && from_command->ok()) check_round_trip(**from_command);
    return 0;
}
