#pragma once
// A value or an error: how every call that can fail answers, so that no exception has
// to cross a thread or a C callback. The type is [[nodiscard]]: a result is either
// looked at or dropped on purpose through ignore_result, which names why.

#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qk::base {

// Reading the half a result does not hold is a programming error: stop loudly rather
// than carry on with garbage. `detail` is the error's own text when it has one.
[[noreturn]] inline void misread_result(const char* what, const char* detail) noexcept {
    if (detail) {
        std::fprintf(stderr, "%s: %s\n", what, detail);
    } else {
        std::fprintf(stderr, "%s\n", what);
    }
    std::fflush(stderr);
    std::abort();
}

namespace detail {

template <class E>
const char* error_detail(const E& error) noexcept {
    if constexpr (requires { { error.text } -> std::convertible_to<const std::string&>; }) {
        return error.text.c_str();
    } else {
        return nullptr;
    }
}

}  // namespace detail

template <class T, class E>
class [[nodiscard]] Result {
    static_assert(!std::is_same_v<std::remove_cv_t<T>, std::remove_cv_t<E>>,
                  "a result must tell its value from its error by type");

public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit, `return value;`
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit, `return error;`

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { check_value(); return std::get<0>(v_); }
    const T& value() const& { check_value(); return std::get<0>(v_); }
    T&& value() && { check_value(); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }
    T value_or(T fallback) && { return ok() ? std::get<0>(std::move(v_)) : std::move(fallback); }

    const E& error() const& { check_error(); return std::get<1>(v_); }
    E error() && { check_error(); return std::get<1>(std::move(v_)); }

    // The same outcome without the value.
    Result<void, E> status() const& { return ok() ? Result<void, E>{} : Result<void, E>{std::get<1>(v_)}; }

private:
    void check_value() const noexcept {
        if (!ok()) misread_result("value of a failed result read", detail::error_detail(std::get<1>(v_)));
    }
    void check_error() const noexcept {
        if (ok()) misread_result("error of a successful result read", nullptr);
    }

    std::variant<T, E> v_;
};

// Success with nothing to return, or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : error_(std::move(error)) {}  // NOLINT: implicit, `return error;`
    static Result success() { return {}; }

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }

    const E& error() const& { check_error(); return *error_; }
    E error() && { check_error(); return std::move(*error_); }

private:
    void check_error() const noexcept {
        if (ok()) misread_result("error of a successful result read", nullptr);
    }

    std::optional<E> error_;
};

// Drops a result on purpose. `why` says, at the call, why nothing needs to be done when
// it failed (the error has been told already, the work is best effort, ...).
template <class T, class E>
constexpr void ignore_result(const Result<T, E>& /*result*/, const char* /*why*/) noexcept {}

}  // namespace qk::base
