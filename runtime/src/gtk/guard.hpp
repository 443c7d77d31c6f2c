#pragma once
// Every GTK, GLib and WebKit callback of this runtime runs its body through `guarded`, so
// no exception crosses back into C. An exception that reaches it is a broken invariant
// on the event-loop thread, which ends the program.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace qk::runtime::gtk {

// Prints "{what}" as one line on standard error and ends the process abnormally.
[[noreturn]] void broken_invariant(std::string_view what) noexcept;

template <class R, class F>
R guarded(const char* where, R fallback, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        broken_invariant(std::string("uncaught exception in ") + where + ": " + e.what());
    } catch (...) {
        broken_invariant(std::string("uncaught exception in ") + where);
    }
    return fallback;
}

template <class F>
void guarded(const char* where, F&& body) noexcept {
    guarded<int>(where, 0, [&] {
        std::forward<F>(body)();
        return 0;
    });
}

}  // namespace qk::runtime::gtk
