#pragma once
// The engine's one error type and its display texts. Callers show an error only
// through keylock_error_text, unchanged.

#include <string>
#include <variant>

namespace qk::keylock {

struct KeylockError {
    struct PermissionDenied {
        std::string text;
        bool operator==(const PermissionDenied&) const = default;
    };
    struct NoKeyboards {
        bool operator==(const NoKeyboards&) const = default;
    };
    struct Unsupported {
        std::string text;
        bool operator==(const Unsupported&) const = default;
    };
    struct Other {
        std::string text;
        bool operator==(const Other&) const = default;
    };

    // The variant index is the error's code: 0 PermissionDenied, 1 NoKeyboards,
    // 2 Unsupported, 3 Other.
    std::variant<PermissionDenied, NoKeyboards, Unsupported, Other> value;

    bool operator==(const KeylockError&) const = default;
};

// "permission denied: {}", "no keyboards found to lock", "unsupported: {}" or the text alone.
std::string keylock_error_text(const KeylockError& error);

}  // namespace qk::keylock
