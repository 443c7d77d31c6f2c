#pragma once
// Benchmarks that need a desktop start themselves again inside scripts/vdesk.sh.

#include <initializer_list>

namespace qk::bench {

// Replaces this process with `vdesk.sh run OPTIONS -- <this program> ARGS`. Returns only
// when that could not be started, after saying why; the caller then ends with 1.
void run_again_on_virtual_desktop(const char* vdesk, std::initializer_list<const char*> options, int argc,
                                  char** argv);

}  // namespace qk::bench
