#pragma once
// Errors travel as values with a display text: a failed window call, monitor query or
// tray change must never take the program down, and no exception may cross a thread
// or a C callback.

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qk::runtime {

// The failure half of every result: only a display text, which callers pass on
// unchanged (to a page as a rejection, or to standard error).
struct Error {
    std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

// Success or an error; used where there is nothing to return.
class Status {
public:
    Status() = default;
    Status(Error e) : error_(std::move(e.text)) {}  // NOLINT: implicit on purpose, `return fail(...)`
    static Status success() { return {}; }

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Display text; empty when ok.
    const std::string& error() const {
        static const std::string none;
        return error_ ? *error_ : none;
    }

private:
    std::optional<std::string> error_;
};

// A value or an error.
template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Reading the value of a failed result is a programming error: stop loudly rather
    // than carry on with garbage.
    T& value() & { check(); return std::get<0>(v_); }
    const T& value() const& { check(); return std::get<0>(v_); }
    T&& value() && { check(); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

    const std::string& error() const {
        static const std::string none;
        return ok() ? none : std::get<1>(v_).text;
    }
    Status status() const { return ok() ? Status{} : Status{std::get<1>(v_)}; }

private:
    void check() const {
        if (!ok()) {
            std::cerr << "value of a failed result read: " << std::get<1>(v_).text << std::endl;
            std::abort();
        }
    }
    std::variant<T, Error> v_;
};

}  // namespace qk::runtime
