#pragma once
// The front-end build, compressed and compiled into the program at build time.

#include "runtime/config.hpp"

namespace qk::config {

// A fresh table over the program's static data (nothing is copied but the index).
runtime::AssetTable embedded_asset_table();

}  // namespace qk::config
