#pragma once
// Broken invariants and the short-lived threads of the session and the system watcher.

#include <functional>
#include <string>
#include <string_view>

namespace qk::app {

// A broken invariant: one line on standard error, then the program stops.
[[noreturn]] void fatal_stop(std::string_view message);

// Starts a detached thread named `name` (at most 15 characters) running `body`. A thread
// that cannot be started is a broken invariant: fatal_stop with `failure`. Nothing thrown
// by `body` leaves the thread: that, too, stops the program.
void start_detached(std::function<void()> body, std::string_view failure, std::string name);

}  // namespace qk::app
