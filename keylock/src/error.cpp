/*
 * Turns a KeylockError into one line by visiting its variant: PermissionDenied and Unsupported put
 * a prefix before their text, and NoKeyboards gets a fixed sentence.
 */
#include "keylock/error.h"

#include <type_traits>

namespace qk::keylock {

std::string keylock_error_text(const KeylockError& error) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, KeylockError::PermissionDenied>) {
                return "permission denied: " + e.text;
            } else if constexpr (std::is_same_v<E, KeylockError::NoKeyboards>) {
                return "no keyboards found to lock";
            } else if constexpr (std::is_same_v<E, KeylockError::Unsupported>) {
                return "unsupported: " + e.text;
            } else {
                // Any other alternative is passed through as its own text, so each one needs a
                // text member for this to compile.
                return e.text;
            }
        },
        error.value);
}

}  // namespace qk::keylock
