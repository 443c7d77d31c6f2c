#pragma once

#include <cstdint>

namespace qk::app {

// Wall-clock milliseconds since 1970-01-01, truncated; 0 for a clock set before 1970.
std::uint64_t wall_clock_ms();

}  // namespace qk::app
