#pragma once
// The lock session: idle -> arming -> locked -> idle (or arming -> idle). A session timer
// thread drives the phases and sends "lock-state" every 200 ms; the engine's key
// callback counts swallowed keys and sends their labels as "key-swallowed".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keylock/hook.h"
#include "lib/app_state.h"
#include "runtime/app.hpp"
#include "runtime/monitor.hpp"
#include "runtime/result.hpp"
#include "runtime/window.hpp"

namespace qk::app {

inline constexpr std::uint64_t MAX_ARM_DELAY_MS = 10'000;
inline constexpr std::uint64_t MAX_DURATION_SECS = 600;
inline constexpr std::uint64_t QUICK_LOCK_ARM_DELAY_MS = 3'000;
inline constexpr std::chrono::milliseconds LOCK_TIMER_TICK{200};
inline constexpr std::chrono::seconds ISLAND_AFTERGLOW{2};
inline constexpr std::string_view OVERLAY_LABEL_PREFIX = "overlay-";

// Starts a session (body of "start_lock" and of the tray's quick locks): the arming
// LockState, or "A lock is already running" unless idle. The delay is cut to 10,000 ms
// and the duration to 600 s; no duration means a lock until unlocked.
runtime::Result<LockState> begin_lock(const runtime::App& app, std::optional<std::uint64_t> duration_secs,
                                      std::uint64_t arm_delay_ms, std::vector<std::string> device_ids,
                                      bool cover_screen);

// A quick lock from the tray menu, with the saved device ids and cover-screen flag and a
// 3 s arming delay. A refusal goes to standard error.
void tray_quick_lock(const runtime::App& app, std::optional<std::uint64_t> seconds);

// Body of the session timer thread of the session `generation`.
void lock_timer(runtime::App app, std::uint64_t generation);
// One tick of it (after its 200 ms sleep); false when the thread is to end.
bool lock_timer_tick(const runtime::App& app, std::uint64_t generation);

// Arming has ended: starts the engine (no lock held) and, once locked, opens the overlays
// or shows the islands in locked mode. Only the session `generation` is engaged: a
// session ended (and perhaps another begun) while the engine started gets the keyboard
// back at once.
void engage_lock(const runtime::App& app, std::uint64_t generation);

// Ends the session (any phase, idle included); `error` is what the pages will show.
void end_lock(const runtime::App& app, std::optional<std::string> error);

// Body of the "unlock" command: ends the session on a new thread and returns at once.
void unlock(const runtime::App& app);
void unlock_thread(runtime::App app);

// The session's key callback, on the hook thread.
void on_key_swallowed(const runtime::App& app, const keylock::KeyReport& report);
keylock::KeyCallback session_key_callback(const runtime::App& app);

// Hides the unlocked islands 2 s after a lock ended, unless a session began meanwhile.
void island_afterglow_thread(runtime::App app, std::uint64_t generation);

// The overlay window covering monitor `index` of a covered lock.
runtime::WindowBuilder overlay_window(std::size_t index, const runtime::Monitor& monitor);

}  // namespace qk::app
