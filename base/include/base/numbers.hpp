#pragma once
// Whole pixels from the floating-point values that scale factors and pages give.

#include <cmath>
#include <cstdint>

namespace qk::base {

// Nearest whole number (halves away from zero) within the 32-bit range; a value that is
// not finite is 0.
inline std::int32_t round_to_i32(double v) {
    if (!std::isfinite(v)) return 0;
    v = std::round(v);
    if (v <= -2147483648.0) return INT32_MIN;
    if (v >= 2147483647.0) return INT32_MAX;
    return static_cast<std::int32_t>(v);
}

// Nearest whole number within 0 to 2^32 - 1; a value that is not finite, or not above
// 0, is 0.
inline std::uint32_t round_to_u32(double v) {
    if (!std::isfinite(v) || v <= 0) return 0;
    v = std::round(v);
    return v >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

}  // namespace qk::base
