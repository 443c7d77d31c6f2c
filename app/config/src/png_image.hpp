#pragma once

#include "runtime/config.hpp"

namespace qk::config {

// Decodes PNG bytes into 8-bit RGBA pixels.
runtime::Result<runtime::Image> decode_png(runtime::Bytes png);

}  // namespace qk::config
