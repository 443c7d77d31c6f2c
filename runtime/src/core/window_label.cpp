/*
 * Accepts a non-empty window label made only of ASCII letters, digits and the characters -, /, :
 * and _.
 */
#include "runtime/window.hpp"

namespace qk::runtime {

bool is_valid_window_label(std::string_view label) {
    if (label.empty()) return false;
    for (char c : label) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace qk::runtime
