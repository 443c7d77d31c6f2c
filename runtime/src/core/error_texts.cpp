/*
 * Builds the error texts for missing, existing or invalid windows and tray icons and for a failed
 * setup, each by joining a fixed sentence with the given label, id or error. It also checks an
 * icon image: it fails on a zero width or height, or when rgba does not hold exactly width ×
 * height × 4 bytes.
 */
#include "runtime/error_texts.hpp"

namespace qk::runtime {

namespace texts {

std::string window_missing(std::string_view label) { return "window not found: " + std::string(label); }
std::string tray_missing(std::string_view id) { return "tray icon not found: " + std::string(id); }

std::string window_label_invalid(std::string_view label) {
    return "window label must include only alphanumeric characters, `-`, `/`, `:` and `_`: \"" +
           std::string(label) + "\"";
}
std::string window_exists(std::string_view label) {
    return "a window with label `" + std::string(label) + "` already exists";
}
std::string window_inner_size_invalid(std::string_view label) {
    return "invalid inner size for window `" + std::string(label) + "`";
}
std::string tray_exists(std::string_view id) { return "a tray icon with id `" + std::string(id) + "` already exists"; }
std::string setup_failed(std::string_view error) { return "Failed to setup app: " + std::string(error); }

}  // namespace texts

Status check_image(const base::Image& img) {
    // The product is widened to std::size_t from its first factor on, so it is not computed in the
    // type of width. A 32 × 32 icon needs exactly 4096 bytes.
    if (img.width == 0 || img.height == 0 ||
        img.rgba.size() != static_cast<std::size_t>(img.width) * img.height * 4)
        return fail("invalid icon image: expected width x height x 4 bytes of RGBA");
    return Status::success();
}

}  // namespace qk::runtime
