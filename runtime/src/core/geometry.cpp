/*
 * Converts logical positions and sizes to physical pixels by multiplying by a scale factor and
 * rounding, and tests whether a point lies inside a monitor's rectangle.
 */
#include <cmath>

#include "base/numbers.hpp"
#include "runtime/geometry.hpp"
#include "runtime/monitor.hpp"

namespace qk::runtime {

// std::isnormal rejects zero, subnormals, infinity and NaN, and the second test rejects negative
// values.
bool is_valid_scale_factor(double scale) { return std::isnormal(scale) && scale > 0; }

PhysicalPosition to_physical(LogicalPosition p, double scale) {
    return {base::round_to_i32(p.x * scale), base::round_to_i32(p.y * scale)};
}

PhysicalSize to_physical(LogicalSize s, double scale) {
    return {base::round_to_u32(s.width * scale), base::round_to_u32(s.height * scale)};
}

bool monitor_contains(const Monitor& m, double x, double y) {
    const double left = m.position.x;
    const double top = m.position.y;
    // Left and top edges are inclusive and right and bottom edges exclusive, so a point on the
    // seam between two side-by-side monitors belongs only to the right one.
    return x >= left && y >= top && x < left + m.size.width && y < top + m.size.height;
}

}  // namespace qk::runtime
