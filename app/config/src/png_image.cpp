/*
 * Decodes a PNG held in memory into 8-bit RGBA pixels through libpng's simplified read interface,
 * and returns either the image or a failure that carries libpng's own message.
 */
#include "png_image.hpp"

#include <png.h>

#include <memory>

namespace qk::config {

runtime::Result<runtime::Image> decode_png(runtime::Bytes png) {
    if (png.empty()) return runtime::fail("no image data");
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    // png_image_free releases libpng's state on every path out.
    auto release = [](png_image* p) { png_image_free(p); };
    std::unique_ptr<png_image, decltype(release)> guard(&img, release);
    if (!png_image_begin_read_from_memory(&img, png.data(), png.size()))
        return runtime::fail(std::string("invalid PNG: ") + img.message);
    img.format = PNG_FORMAT_RGBA;
    runtime::Image out;
    out.width = img.width;
    out.height = img.height;
    // PNG_IMAGE_SIZE reads the format set on the line above, so that line must come first; for
    // RGBA it gives width × height × 4 bytes, for example 32 × 32 → 4096.
    out.rgba.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr))
        return runtime::fail(std::string("invalid PNG: ") + img.message);
    return out;
}

}  // namespace qk::config
