#pragma once
// Positions and sizes in the two units the program mixes: physical pixels (what the
// screen has) and logical pixels (physical divided by a monitor's scale factor).

#include <cstdint>
#include <variant>

namespace qk::runtime {

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
    bool operator==(const LogicalPosition&) const = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

// A window can be moved in either unit (the panel in physical, islands in logical).
using Position = std::variant<PhysicalPosition, LogicalPosition>;

// The tray reports its rectangle with floating-point physical values on some systems
// and logical values on others; each half says which.
struct PhysicalPositionF {
    double x = 0;
    double y = 0;
    bool operator==(const PhysicalPositionF&) const = default;
};
struct PhysicalSizeF {
    double width = 0;
    double height = 0;
    bool operator==(const PhysicalSizeF&) const = default;
};
using AnyPosition = std::variant<PhysicalPositionF, LogicalPosition>;
using AnySize = std::variant<PhysicalSizeF, LogicalSize>;

struct Rect {
    AnyPosition position;
    AnySize size;
};

// A scale factor the runtime can convert with: positive, finite and not subnormal.
bool is_valid_scale_factor(double scale);

// Logical to physical pixels: multiplied by `scale`, then rounded to the nearest whole
// pixel within the type's range (not finite is 0; a size not above 0 is 0).
PhysicalPosition to_physical(LogicalPosition p, double scale);
PhysicalSize to_physical(LogicalSize s, double scale);

}  // namespace qk::runtime
