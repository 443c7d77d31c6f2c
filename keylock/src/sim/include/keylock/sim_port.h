#pragma once
// Control of the simulated hook port, for tests: key events are injected into the
// installed hook on its own thread, and the port can be told to fail or stall.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qk::keylock::sim {

// Forgets failures, stalls and counters (the installed hooks stay).
void reset();

// The next module-handle lookups / hook installs fail; last_error_text gives `text`.
void fail_module_handle(std::string text);
void fail_install(std::string text);

// Hook installs wait until release_install (a hook thread that never reports in time).
void hold_install();
void release_install();

// A hook thread told to quit goes on waiting until release_quit (a stop that takes its
// time, so that whoever stops the hook waits for its thread).
void hold_quit();
void release_quit();

// Delivers one event to the most recently installed hook, on its thread, and returns
// what the hook procedure returned (or what the next hook returned when it passed the
// event on). Nothing when no hook is installed.
std::optional<std::intptr_t> inject(std::uint32_t message, std::uint32_t vk, int code = 0);

// Makes the hook thread's next wait for a message fail once (-1).
void fail_next_get_message();

int installed_hooks();
// Times an event was passed on with call_next_hook_ex.
int next_hook_calls();
// Threads that used the port, and how many of them have ended.
int threads_started();
int threads_ended();

// Waits until the number of installed hooks and ended threads reach the given values.
bool wait_for(int hooks, int ended_threads, std::chrono::milliseconds timeout);

}  // namespace qk::keylock::sim
