#pragma once
// The texts both runtime implementations answer with, written once so the headless
// runtime says what the GTK one says. Used by the implementations, not by program code.

#include <string>
#include <string_view>

#include "base/image.hpp"
#include "runtime/result.hpp"

namespace qk::runtime::texts {

inline constexpr const char* kLoopEnded = "the event loop has ended";
inline constexpr const char* kInvalidWindowSize = "invalid window size";
inline constexpr const char* kTrayNeedsId = "a tray icon needs an id";
inline constexpr const char* kMenuItemNeedsId = "a menu item needs an id";

std::string window_missing(std::string_view label);
std::string tray_missing(std::string_view id);
std::string window_label_invalid(std::string_view label);
std::string window_exists(std::string_view label);
std::string window_inner_size_invalid(std::string_view label);
std::string tray_exists(std::string_view id);
// The line printed before the process ends when the program's setup failed.
std::string setup_failed(std::string_view error);

}  // namespace qk::runtime::texts

namespace qk::runtime {

// An icon's pixels as both runtimes take them: width x height x 4 bytes of RGBA.
Status check_image(const base::Image& img);

}  // namespace qk::runtime
