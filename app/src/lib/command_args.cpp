/*
 * Converts page argument values from JSON and names any wrong value by its kind and, for scalars,
 * its text. CommandArgs::lookup finds a key in the request, and failure puts the key and the
 * command in front of an error. Readers return their bare text, so CommandArgs::read adds that
 * prefix exactly once.
 */
#include "lib/command_args.h"

#include <cstdint>

namespace qk::app {

using runtime::Json;

std::string describe_json_value(const Json& v) {
    // A page's strings are valid text; should one not be, it is still named, not thrown on.
    const auto text = [&] { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
    switch (v.type()) {
        case Json::value_t::null: return "null";
        // Booleans are written by hand, giving boolean `true`.
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        // Signed and unsigned values are both named integer, as in integer `-5`.
        case Json::value_t::number_unsigned: return "integer `" + text() + "`";
        case Json::value_t::number_float: return "floating point `" + text() + "`";
        case Json::value_t::string: return "string " + text();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: break;
    }
    return "value";
}

runtime::Error invalid_type(const Json& found, std::string_view expected) {
    return runtime::fail("invalid type: " + describe_json_value(found) + ", expected " + std::string(expected));
}

namespace args {

runtime::Result<Text::Value> Text::read(const Json& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get<std::string>();
}

runtime::Result<TextList::Value> TextList::read(const Json& value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    Value out;
    out.reserve(value.size());
    for (const Json& item : value) {
        if (!item.is_string()) return invalid_type(item, "a string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

runtime::Result<Bool::Value> Bool::read(const Json& value) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    return value.get<bool>();
}

runtime::Result<Number::Value> Number::read(const Json& value) {
    // Integers are accepted as well as floats; both are converted to double.
    if (!value.is_number()) return invalid_type(value, "f64");
    return value.get<double>();
}

runtime::Result<Unsigned::Value> Unsigned::read(const Json& value) {
    // Unsigned is tested first because an unsigned value also counts as an integer to the JSON
    // library; this branch covers values above 2^63 - 1.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const std::int64_t signed_value = value.get<std::int64_t>();
        // A signed value of 0 or more is taken as is; -5 gives "invalid value: integer `-5`,
        // expected u64", while 1.5 or "3" fall through to invalid type.
        if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
        return runtime::fail("invalid value: " + describe_json_value(value) + ", expected u64");
    }
    return invalid_type(value, "u64");
}

runtime::Result<OptionalUnsigned::Value> OptionalUnsigned::read(const Json& value) {
    // Null is none, the same as an absent key.
    if (value.is_null()) return Value{};
    auto number = Unsigned::read(value);
    // The inner text is passed on unwrapped, and CommandArgs::read adds the key prefix.
    if (!number) return runtime::fail(number.error());
    return Value{*number};
}

runtime::Result<OptionalBool::Value> OptionalBool::read(const Json& value) {
    if (value.is_null()) return Value{};
    auto flag = Bool::read(value);
    if (!flag) return runtime::fail(flag.error());
    return Value{*flag};
}

runtime::Result<Island::Value> Island::read(const Json& value) { return read_island_prefs(value); }

}  // namespace args

runtime::Status CommandArgs::lookup(std::string_view key, bool required, const Json*& value) const {
    const std::string& command = request_.name;
    // A bytes payload has no keys, so every key fails here, required or not.
    if (request_.bytes_payload) {
        return failure(key, "command " + command + " expected a value for key " + std::string(key) +
                                " but the IPC call used a bytes payload");
    }
    value = nullptr;
    // Arguments that are not an object leave value null, as if every key were absent.
    if (request_.args.is_object()) {
        auto found = request_.args.find(key);
        if (found != request_.args.end()) value = &*found;
    }
    // An absent optional key succeeds with value still null, and CommandArgs::read turns that into
    // a default Value.
    if (!value && required) return failure(key, "command " + command + " missing required key " + std::string(key));
    return runtime::Status::success();
}

runtime::Error CommandArgs::failure(std::string_view key, const std::string& error) const {
    return runtime::fail("invalid args `" + std::string(key) + "` for command `" + request_.name + "`: " + error);
}

}  // namespace qk::app
