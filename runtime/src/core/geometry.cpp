#include <cmath>

#include "runtime/geometry.hpp"
#include "runtime/monitor.hpp"

namespace qk::runtime {

bool is_valid_scale_factor(double scale) { return std::isnormal(scale) && scale > 0; }

bool monitor_contains(const Monitor& m, double x, double y) {
    const double left = m.position.x;
    const double top = m.position.y;
    return x >= left && y >= top && x < left + m.size.width && y < top + m.size.height;
}

}  // namespace qk::runtime
