#pragma once
// Locking the keyboard: start_hook swallows every key press on the machine until the
// returned handle is dropped, and reports key-downs (other than Ctrl and Alt) to a
// callback on the "keylock-hook" thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "keylock/error.h"

namespace qk::keylock {

// What the hook tells the callback about one key-down.
struct KeyReport {
    struct Key {
        std::string label;  // from key_label
        bool operator==(const Key&) const = default;
    };
    // U pressed while a Ctrl and an Alt key are both down.
    struct UnlockChord {
        bool operator==(const UnlockChord&) const = default;
    };

    std::variant<Key, UnlockChord> value;

    bool operator==(const KeyReport&) const = default;
};

// Shared by the caller and the engine; the engine holds its own reference for the
// length of each call, so the caller may replace or drop its copy at any time.
// Called on the hook thread; it must not drop the KeylockHandle's last owner expecting
// to wait for the hook thread (stopping from the hook thread detaches instead).
using KeyCallback = std::shared_ptr<const std::function<void(KeyReport)>>;

template <class F>
KeyCallback make_key_callback(F&& f) {
    return std::make_shared<const std::function<void(KeyReport)>>(std::forward<F>(f));
}

// A running lock. Move-only with exactly one owner; dropping it runs stop_hook, which
// gives the keyboard back and waits for the hook thread (unless dropped on that thread).
class KeylockHandle {
public:
    // `start` numbers the start_hook call that stored this lock's callback.
    KeylockHandle(std::thread hook_thread, std::uint32_t hook_thread_id, std::uint64_t start) noexcept;
    KeylockHandle(KeylockHandle&& other) noexcept;
    KeylockHandle& operator=(KeylockHandle&& other) noexcept;
    KeylockHandle(const KeylockHandle&) = delete;
    KeylockHandle& operator=(const KeylockHandle&) = delete;
    ~KeylockHandle();

    std::uint32_t hook_thread_id() const noexcept { return hook_thread_id_; }

private:
    void stop_hook() noexcept;

    std::optional<std::thread> hook_thread_;
    std::uint32_t hook_thread_id_ = 0;
    std::uint64_t start_ = 0;
    // False once moved from: a moved-from handle owns no lock and must not stop one.
    bool owner_ = false;
};

// Installs the hook on a new "keylock-hook" thread and waits at most 3 s for it to
// report. The device ids are accepted and ignored: every keyboard is locked.
base::Result<KeylockHandle, KeylockError> start_hook(const std::vector<std::string>& device_ids, KeyCallback callback);

// "A".."Z", "0".."9", "⌫", "Tab", "⏎", "Esc", "space", otherwise "·".
std::string key_label(std::uint32_t vk_code);

}  // namespace qk::keylock
