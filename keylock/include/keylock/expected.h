#pragma once
// A value or an error, as returned by start_hook. The language has no std::expected
// yet; this is the small part of it the engine needs.

#include <cstdlib>
#include <utility>
#include <variant>

namespace qk::keylock {

template <class T, class E>
class Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
    Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit on purpose

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // Reading the wrong half is a programming error: stop loudly instead of going on.
    T& value() & { check(true); return std::get<0>(v_); }
    T&& value() && { check(true); return std::get<0>(std::move(v_)); }
    const E& error() const& { check(false); return std::get<1>(v_); }
    E&& error() && { check(false); return std::get<1>(std::move(v_)); }

private:
    void check(bool want_value) const {
        if (ok() != want_value) std::abort();
    }
    std::variant<T, E> v_;
};

}  // namespace qk::keylock
