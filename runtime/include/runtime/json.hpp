#pragma once
// One JSON type for payloads, arguments and replies. nlohmann::json writes a whole
// double with a fraction part (480.0) and a non-finite double as null, which is what
// the pages expect. Objects keep their keys in insertion order, so a record the program
// writes key by key reaches the pages in exactly that order.

#include <nlohmann/json.hpp>

namespace qk::runtime {
using Json = nlohmann::ordered_json;
}
