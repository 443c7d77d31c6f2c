#include "hook_port.h"
#include "keylock/hook_thread.h"
#include "keylock/virtual_keys.h"

namespace qk::keylock {

CallbackSlot KEY_CALLBACK;
std::atomic<bool> CTRL_DOWN{false};
std::atomic<bool> ALT_DOWN{false};

// noexcept: an exception escaping the callback must never unwind into the system's
// hook dispatcher; it ends the process instead.
std::intptr_t keyboard_hook_proc(int code, std::uintptr_t wparam, std::intptr_t lparam) noexcept {
    if (code != HC_ACTION) return port::call_next_hook_ex(code, wparam, lparam);

    // Only the key is read: injected, extended and repeated events count like any other.
    const std::uint32_t vk = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam)->vkCode;
    const bool key_down = wparam == WM_KEYDOWN || wparam == WM_SYSKEYDOWN;

    if (is_ctrl_key(vk)) {
        CTRL_DOWN.store(key_down, std::memory_order_relaxed);
        return 1;
    }
    if (is_alt_key(vk)) {
        ALT_DOWN.store(key_down, std::memory_order_relaxed);
        return 1;
    }
    if (!key_down) return 1;

    // Our own reference, so the slot is never locked while the callback runs and the
    // callback may stop the lock (emptying the slot) from inside itself.
    KeyCallback callback;
    {
        std::lock_guard lock(KEY_CALLBACK.mutex);
        callback = KEY_CALLBACK.callback;
    }
    if (!callback || !*callback) return 1;

    const bool chord = vk == VK_U && CTRL_DOWN.load(std::memory_order_relaxed) &&
                       ALT_DOWN.load(std::memory_order_relaxed);
    if (chord) {
        (*callback)(KeyReport{KeyReport::UnlockChord{}});
    } else {
        (*callback)(KeyReport{KeyReport::Key{key_label(vk)}});
    }
    return 1;
}

}  // namespace qk::keylock
