// The dispatcher's reading of a command's arguments, the bodies not run. The first byte
// picks the command (its low five bits index the table; past its end, a name that is no
// command), whether the page sent a bytes payload (bit 5), and whether every argument is
// buried under a hundred thousand arrays (bit 6); the rest is the JSON argument value.
// Any value must read or be refused with the text a page gets, which names the argument
// and the command and never carries the page's value beyond the few scalars the readers
// describe. A buried argument must not run the reader out of stack: the dispatcher never
// copies or walks a page's whole value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/dispatcher.h"
#include "runtime/command.hpp"
#include "runtime/json.hpp"

namespace {

namespace rt = qk::runtime;
using rt::Json;

void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "command arguments: %s\n", what);
    std::abort();
}

constexpr std::size_t kBuriedDepth = 100000;

// Built without recursion; the JSON library takes it apart without recursion too.
Json bury(Json value) {
    for (std::size_t i = 0; i < kBuriedDepth; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

// The longest text of a scalar the readers may describe: they look no deeper than an
// argument's items or fields.
std::size_t longest_scalar(const Json& value, int depth) {
    if (!value.is_structured()) return value.dump(-1, ' ', false, Json::error_handler_t::replace).size();
    if (depth == 0) return 0;
    std::size_t longest = 0;
    for (const Json& item : value) longest = std::max(longest, longest_scalar(item, depth - 1));
    return longest;
}

void check(const rt::CommandRequest& request, bool known) {
    const std::optional<std::string> failed = qk::app::read_command_args(request);
    if (!known) {
        require(failed && *failed == "no command `" + request.name + "`", "a name that is no command was read");
        return;
    }
    if (!failed) return;
    require(failed->starts_with("invalid args `"), "a refusal that does not name the argument");
    require(failed->find("` for command `" + request.name + "`: ") != std::string::npos,
            "a refusal that does not name the command");
    // The fixed words of the longest refusal, and one described value.
    require(failed->size() <= 400 + longest_scalar(request.args, 3), "a refusal carries the page's value");
    require(qk::app::read_command_args(request) == failed, "the same arguments read differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::vector<qk::app::CommandName>& names = *new auto(qk::app::command_names());
    const std::uint8_t pick = data[0];
    const std::size_t index = pick & 0x1F;
    const bool known = index < names.size();

    Json args = Json::parse(data + 1, data + size, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) return 0;
    if (pick & 0x40) {
        if (args.is_object()) {
            for (auto& [key, value] : args.items()) value = bury(std::move(value));
        } else {
            args = bury(std::move(args));
        }
    }

    rt::CommandRequest request;
    request.window_label = "main";
    request.name = known ? std::string(names[index].name) : "not_a_command";
    request.args = std::move(args);
    request.bytes_payload = (pick & 0x20) != 0;
    check(request, known);
    return 0;
}
