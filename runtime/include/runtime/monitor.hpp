#pragma once

#include <optional>
#include <string>

#include "runtime/geometry.hpp"

namespace qk::runtime {

// One monitor as the runtime lists it; every value in physical pixels. The index of a
// monitor in the runtime's list is what "island-N" and "overlay-N" are numbered by.
struct Monitor {
    std::optional<std::string> name;
    PhysicalPosition position;
    PhysicalSize size;
    // The part of the monitor not taken by panels and taskbars.
    PhysicalPosition work_area_position;
    PhysicalSize work_area_size;
    double scale_factor = 1.0;
    bool operator==(const Monitor&) const = default;
};

// Whether the physical point (x, y) lies on the monitor (left/top edges inclusive,
// right/bottom exclusive).
bool monitor_contains(const Monitor& m, double x, double y);

}  // namespace qk::runtime
