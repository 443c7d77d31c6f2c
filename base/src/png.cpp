/*
 * Decodes a PNG held in memory into 8-bit RGBA pixels with libpng's simplified API; empty input
 * and any libpng failure give no image.
 */
#include "base/png.hpp"

#include <png.h>

#include <memory>

namespace qk::base {

std::optional<Image> decode_png(std::span<const std::uint8_t> png) {
    if (png.empty()) return std::nullopt;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    // png_image_free releases libpng's state on every path out.
    auto release = [](png_image* p) { png_image_free(p); };
    std::unique_ptr<png_image, decltype(release)> guard(&img, release);
    if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return std::nullopt;
    img.format = PNG_FORMAT_RGBA;
    Image out;
    out.width = img.width;
    out.height = img.height;
    // Sized after the format is set, since PNG_IMAGE_SIZE reads img.format: a 2x3 image takes
    // 2*3*4 = 24 bytes. Stride 0 below means rows packed with no padding.
    out.rgba.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
    return out;
}

}  // namespace qk::base
