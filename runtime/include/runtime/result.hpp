#pragma once
// Errors travel as values with a display text: a failed window call, monitor query or
// tray change must never take the program down, and no exception may cross a thread
// or a C callback.

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace qk::runtime {

// The failure half of every result: only a display text, which callers pass on
// unchanged (to a page as a rejection, or to standard error). It stands in for its text
// wherever a string is taken.
struct Error {
    std::string text;

    operator const std::string&() const noexcept { return text; }  // NOLINT: implicit on purpose
    friend bool operator==(const Error& e, std::string_view text) { return e.text == text; }
    friend std::ostream& operator<<(std::ostream& out, const Error& e) { return out << e.text; }
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

// Success or an error; used where there is nothing to return.
using Status = base::Result<void, Error>;

// A value or an error.
template <class T>
using Result = base::Result<T, Error>;

}  // namespace qk::runtime
