/*
 * Stops the program on a broken invariant and starts detached background threads; a thread that
 * fails to start, or one whose body throws anything, ends in that same stop.
 */
#include "lib/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/thread.hpp"

namespace qk::app {

void fatal_stop(std::string_view message) {
    // The length goes with the text because a string_view need not end in a null character.
    std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

void start_detached(std::function<void()> body, std::string_view failure, std::string name) {
    try {
        base::start_thread(std::move(name), [body = std::move(body)] {
            try {
                body();
            } catch (const std::exception& e) {
                fatal_stop(e.what());
            } catch (...) {
                fatal_stop("unexpected exception in a background thread");
            }
        }).detach();
    } catch (const std::system_error&) {
        fatal_stop(failure);
    }
}

}  // namespace qk::app
