#pragma once
// The one PNG decoder: the images compiled into the program (the tray icons, the window
// icon). Linked from qk_base_png, so the engine's build needs no libpng.

#include <cstdint>
#include <optional>
#include <span>

#include "base/image.hpp"

namespace qk::base {

// Nothing when the bytes are empty or not a PNG that libpng reads whole.
std::optional<Image> decode_png(std::span<const std::uint8_t> png);

}  // namespace qk::base
