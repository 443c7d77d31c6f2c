#pragma once
// A small configuration for the runtime's own tests: the program's identity, a fixture
// front-end and a permission table shaped like the program's (four window patterns,
// local pages only) over a handful of built-in commands.

#include "runtime/config.hpp"

namespace qk::runtime::testing {

// Keys granted by test_config(): a mix of commands this runtime offers and ones it does
// not ("plugin:menu|new").
extern const char* const kGrantedKeys[];

AppConfiguration test_config();

}  // namespace qk::runtime::testing
