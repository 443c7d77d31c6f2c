#pragma once
// The default window icon's PNG bytes, compiled in at build time (empty when the build
// has no icon file).

#include <cstddef>
#include <cstdint>

namespace qk::config::data {
extern const std::uint8_t kWindowIconPng[];
extern const std::size_t kWindowIconPng_size;
}  // namespace qk::config::data
