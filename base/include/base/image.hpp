#pragma once

#include <cstdint>
#include <vector>

namespace qk::base {

// Decoded pixels, 8-bit RGBA, row by row without padding.
struct Image {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Image&) const = default;
};

}  // namespace qk::base
