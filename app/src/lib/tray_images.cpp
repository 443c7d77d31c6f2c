// The two tray images compiled into the program, decoded.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/png.hpp"
#include "lib/app_state.h"

namespace qk::app {

// Compiled in from lib/tray_images/*.png (see app/src/CMakeLists.txt).
extern const std::uint8_t kIdleTrayPng[];
extern const std::size_t kIdleTrayPng_size;
extern const std::uint8_t kActiveTrayPng[];
extern const std::size_t kActiveTrayPng_size;

namespace {

runtime::Image decode_or_stop(const std::uint8_t* bytes, std::size_t size) {
    std::optional<runtime::Image> image = base::decode_png({bytes, size});
    if (!image) {
        std::fputs("fatal: tray icons are valid PNGs\n", stderr);
        std::abort();
    }
    return *std::move(image);
}

}  // namespace

runtime::Image tray_icon_image(bool active) {
    // Decoded once; both are small and never change.
    static const runtime::Image idle = decode_or_stop(kIdleTrayPng, kIdleTrayPng_size);
    static const runtime::Image busy = decode_or_stop(kActiveTrayPng, kActiveTrayPng_size);
    return active ? busy : idle;
}

}  // namespace qk::app
