#pragma once
// Every thread of the program is started here, with a name that debuggers and process
// listings show.

#include <string>
#include <thread>
#include <utility>

namespace qk::base {

// Names the calling thread (Linux keeps the first 15 bytes); best effort.
void set_current_thread_name(const char* name) noexcept;

// Starts a thread named `name` running `body`. Throws std::system_error when no thread
// can be started, as std::thread does.
template <class Body>
std::thread start_thread(std::string name, Body body) {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
        set_current_thread_name(name.c_str());
        body();
    });
}

}  // namespace qk::base
