#pragma once
// Reading a command's page arguments by key, with the texts a page gets for an argument
// that is missing or malformed. Each argument type is a reader: `Value` is what the body
// receives, `required` whether an absent key is an error, `read` converts a present value
// (null included) or names what was wrong with it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/command.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "shell/island_prefs.h"

namespace qk::app {

// How the JSON reader names a value it did not expect: null, boolean `true`,
// integer `-5`, floating point `1.5`, string "300", sequence, map.
std::string describe_json_value(const runtime::Json& value);
// "invalid type: {found}, expected {expected}"
runtime::Error invalid_type(const runtime::Json& found, std::string_view expected);

namespace args {

// A JSON string.
struct Text {
    using Value = std::string;
    static constexpr bool required = true;
    static runtime::Result<Value> read(const runtime::Json& value);
};
// A JSON array of strings.
struct TextList {
    using Value = std::vector<std::string>;
    static constexpr bool required = true;
    static runtime::Result<Value> read(const runtime::Json& value);
};
// true or false.
struct Bool {
    using Value = bool;
    static constexpr bool required = true;
    static runtime::Result<Value> read(const runtime::Json& value);
};
// Any JSON number, as a 64-bit float.
struct Number {
    using Value = double;
    static constexpr bool required = true;
    static runtime::Result<Value> read(const runtime::Json& value);
};
// A JSON integer from 0 to 2^64 - 1.
struct Unsigned {
    using Value = std::uint64_t;
    static constexpr bool required = true;
    static runtime::Result<Value> read(const runtime::Json& value);
};
// As Unsigned; absent or null is none.
struct OptionalUnsigned {
    using Value = std::optional<std::uint64_t>;
    static constexpr bool required = false;
    static runtime::Result<Value> read(const runtime::Json& value);
};
// As Bool; absent or null is none.
struct OptionalBool {
    using Value = std::optional<bool>;
    static constexpr bool required = false;
    static runtime::Result<Value> read(const runtime::Json& value);
};
// The island's look, by the rules of its own reader.
struct Island {
    using Value = IslandPrefs;
    static constexpr bool required = true;
    static runtime::Result<Value> read(const runtime::Json& value);
};

}  // namespace args

// The page arguments of one request. An argument value that is not an object reads as
// an empty one; keys the command does not declare are never looked at.
class CommandArgs {
public:
    explicit CommandArgs(const runtime::CommandRequest& request) : request_(request) {}

    // The argument `key` read by `Reader`, or the whole text the page is to get:
    // "invalid args `{key}` for command `{command}`: {error}".
    template <class Reader>
    runtime::Result<typename Reader::Value> read(std::string_view key) const {
        const runtime::Json* value = nullptr;
        if (auto found = lookup(key, Reader::required, value); !found) return found.error();
        if (!value) return typename Reader::Value{};
        auto read = Reader::read(*value);
        if (!read) return failure(key, read.error());
        return read;
    }

private:
    // Finds `key`; an error when it cannot be read at all (a bytes payload, or absent and
    // required). `value` stays null when absent.
    runtime::Status lookup(std::string_view key, bool required, const runtime::Json*& value) const;
    runtime::Error failure(std::string_view key, const std::string& error) const;

    const runtime::CommandRequest& request_;
};

}  // namespace qk::app
