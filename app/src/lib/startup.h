#pragma once
// Start-up, up to the running event loop: what the program hands the runtime before
// the application is built, and `prepare_app`, which the runtime calls on the event-loop
// thread once the loop is ready.

#include <functional>

#include "runtime/app.hpp"
#include "runtime/port.hpp"

namespace qk::app {

// The two threads that start-up leaves running in the background.
struct BackgroundThreads {
    std::function<void(const runtime::App&)> update_checker;
    std::function<void(const runtime::App&)> system_watcher;
};
// "update-checker" and "system-watcher".
BackgroundThreads background_threads();

// Everything the runtime is handed before the application is built: the start-at-login
// argument "--autostart", the one AppState, `prepare_app` as the start-up hook and
// `dispatch_command` as the dispatcher.
runtime::AppBuilder quellkey_builder(BackgroundThreads threads = background_threads());

// Loads the saved preferences, builds the hidden panel and the tray icon, records how
// the program was started, opens the tour or arranges for the panel to open (or neither
// at login), and last starts the background threads. The first error of the panel, the
// tray or the tour ends start-up; no background thread has been started then.
runtime::Status prepare_app(const runtime::App& app, const BackgroundThreads& threads = background_threads());

}  // namespace qk::app
