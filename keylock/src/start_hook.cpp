#include <system_error>

#include "base/caught.hpp"
#include "base/thread.hpp"
#include "hook_port.h"
#include "keylock/hook_thread.h"

namespace qk::keylock {

namespace {
constexpr auto START_WAIT = std::chrono::seconds(3);

// Stores the callback of a new start and returns that start's number. The old callback
// ends up in the parameter, which is destroyed after the lock is released, so whatever
// it owns is never released under the lock.
std::uint64_t store_callback(KeyCallback callback) {
    std::lock_guard lock(KEY_CALLBACK.mutex);
    std::swap(KEY_CALLBACK.callback, callback);
    return ++KEY_CALLBACK.start;
}

// Empties the slot, but only while it still holds the callback of `start`: a handle of
// an older lock, dropped late (a cancelled session's), must not leave a newer lock
// swallowing keys with nobody told of them and deaf to the unlock chord.
void clear_callback(std::uint64_t start) {
    KeyCallback released;
    std::lock_guard lock(KEY_CALLBACK.mutex);
    if (KEY_CALLBACK.start == start) std::swap(KEY_CALLBACK.callback, released);
}

KeylockError other(std::string text) { return KeylockError{KeylockError::Other{std::move(text)}}; }
}  // namespace

base::Result<KeylockHandle, KeylockError> start_hook(const std::vector<std::string>& /*device_ids*/,
                                                     KeyCallback callback) {
    const std::uint64_t start = store_callback(std::move(callback));
    CTRL_DOWN.store(false, std::memory_order_relaxed);
    ALT_DOWN.store(false, std::memory_order_relaxed);

    auto [sender, receiver] = start_channel();

    std::thread hook_thread;
    try {
        hook_thread = qk::base::start_thread("keylock-hook", [sender = std::move(sender)]() mutable {
            try {
                hook_thread_main(std::move(sender));
            } catch (...) {
                // Nothing may leave a thread; start_hook sees the channel closed.
                qk::base::report_caught("keyboard hook thread");
            }
        });
    } catch (const std::system_error& e) {
        return other(e.what());
    }

    const std::shared_ptr<WaitClock> clock = wait_clock();
    std::optional<StartReport> report = receiver.receive_until(*clock, clock->now() + START_WAIT);
    if (!report) {
        hook_thread.detach();
        return other("the keyboard hook did not start in time");
    }
    if (auto* thread_id = std::get_if<std::uint32_t>(&*report)) {
        return KeylockHandle(std::move(hook_thread), *thread_id, start);
    }
    hook_thread.join();
    clear_callback(start);
    return std::get<KeylockError>(std::move(*report));
}

KeylockHandle::KeylockHandle(std::thread hook_thread, std::uint32_t hook_thread_id, std::uint64_t start) noexcept
    : hook_thread_(std::move(hook_thread)), hook_thread_id_(hook_thread_id), start_(start), owner_(true) {}

KeylockHandle::KeylockHandle(KeylockHandle&& other) noexcept
    : hook_thread_(std::exchange(other.hook_thread_, std::nullopt)),
      hook_thread_id_(other.hook_thread_id_),
      start_(other.start_),
      owner_(std::exchange(other.owner_, false)) {}

KeylockHandle& KeylockHandle::operator=(KeylockHandle&& other) noexcept {
    if (this != &other) {
        stop_hook();
        hook_thread_ = std::exchange(other.hook_thread_, std::nullopt);
        hook_thread_id_ = other.hook_thread_id_;
        start_ = other.start_;
        owner_ = std::exchange(other.owner_, false);
    }
    return *this;
}

KeylockHandle::~KeylockHandle() { stop_hook(); }

void KeylockHandle::stop_hook() noexcept {
    if (!std::exchange(owner_, false)) return;
    if (std::optional<std::thread> thread = std::exchange(hook_thread_, std::nullopt)) {
        port::post_thread_quit(hook_thread_id_);
        // Dropped from inside the callback: the hook thread cannot wait for itself. It
        // leaves its loop as soon as the hook procedure returns.
        if (thread->get_id() == std::this_thread::get_id()) {
            thread->detach();
        } else if (thread->joinable()) {
            thread->join();
        }
    }
    clear_callback(start_);
}

}  // namespace qk::keylock
