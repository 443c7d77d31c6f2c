#pragma once
// The engine's moving parts behind start_hook: the process-wide callback slot and
// modifier flags, the hook procedure and the hook thread's body with its start report.
// Exposed for the platform ports and the tests; the lock session needs only hook.h.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "keylock/error.h"
#include "keylock/hook.h"
#include "keylock/wait_clock.h"

namespace qk::keylock {

// The callback of the running (or last failed) start; held only to replace, empty or
// take a reference, never while the callback runs. `start` numbers the start_hook call
// that stored it, so a stop empties the slot only while it still holds its own start's
// callback and never that of a newer lock.
struct CallbackSlot {
    std::mutex mutex;
    KeyCallback callback;
    std::uint64_t start = 0;
};
extern CallbackSlot KEY_CALLBACK;

// Written by the hook procedure, reset by start_hook before the hook thread exists.
extern std::atomic<bool> CTRL_DOWN;
extern std::atomic<bool> ALT_DOWN;

// The low-level keyboard procedure: swallows every event it is meant to handle
// (returns 1) and reports key-downs to the stored callback.
std::intptr_t keyboard_hook_proc(int code, std::uintptr_t wparam, std::intptr_t lparam) noexcept;

// One-shot report from the hook thread to start_hook: its thread id or why it failed.
using StartReport = std::variant<std::uint32_t, KeylockError>;

namespace detail {
struct StartState;
}

class StartSender {
public:
    explicit StartSender(std::shared_ptr<detail::StartState> state) : state_(std::move(state)) {}
    StartSender(StartSender&&) noexcept = default;
    StartSender& operator=(StartSender&&) noexcept = default;
    ~StartSender();

    // False when nobody waits for the report any more.
    bool send(StartReport report);

private:
    std::shared_ptr<detail::StartState> state_;
};

class StartReceiver {
public:
    explicit StartReceiver(std::shared_ptr<detail::StartState> state) : state_(std::move(state)) {}
    StartReceiver(StartReceiver&&) noexcept = default;
    StartReceiver& operator=(StartReceiver&&) noexcept = default;
    ~StartReceiver();

    // The report, or nothing when `clock` reached the deadline or the sender went away
    // without one. Either way the channel is closed afterwards: a later send fails.
    std::optional<StartReport> receive_until(WaitClock& clock, WaitClock::TimePoint deadline);

private:
    std::shared_ptr<detail::StartState> state_;
};

std::pair<StartSender, StartReceiver> start_channel();

// Body of the "keylock-hook" thread: install the hook, report, pump messages until
// quit, remove the hook.
void hook_thread_main(StartSender sender);

}  // namespace qk::keylock
