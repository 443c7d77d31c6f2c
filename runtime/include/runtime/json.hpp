#pragma once
// One JSON type for payloads, arguments and replies. nlohmann::json writes a whole
// double with a fraction part (480.0) and a non-finite double as null, which is what
// the pages expect.

#include <nlohmann/json.hpp>

namespace qk::runtime {
using Json = nlohmann::json;
}
