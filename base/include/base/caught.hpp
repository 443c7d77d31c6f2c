#pragma once
// Where an exception must stop (a thread's body, a C callback) and the work can go on
// without it, what was caught is still told: one line on standard error.

#include <cstdio>
#include <exception>

namespace qk::base {

// Call only inside a catch block: prints "{where}: {what the exception says}".
inline void report_caught(const char* where) noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: an exception of an unknown type\n", where);
    }
}

}  // namespace qk::base
