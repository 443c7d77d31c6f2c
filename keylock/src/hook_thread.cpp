#include <limits>

#include "hook_port.h"
#include "keylock/hook_thread.h"

namespace qk::keylock {

namespace {
KeylockError system_error() { return KeylockError{KeylockError::Other{port::last_error_text()}}; }

bool hook_failed(port::HookHandle hook) {
    return hook == nullptr ||
           reinterpret_cast<std::uintptr_t>(hook) == std::numeric_limits<std::uintptr_t>::max();
}
}  // namespace

void hook_thread_main(StartSender sender) {
    port::ModuleHandle module = port::get_module_handle();
    if (module == nullptr) {
        sender.send(system_error());
        return;
    }

    port::HookHandle hook = port::set_windows_hook_ex(&keyboard_hook_proc, module);
    if (hook_failed(hook)) {
        sender.send(system_error());
        return;
    }

    if (!sender.send(port::get_current_thread_id())) {
        // start_hook stopped waiting and kept no handle to this thread, so nothing could
        // ever stop this hook: give the keyboard back instead of locking it for good.
        port::unhook_windows_hook_ex(hook);
        return;
    }

    // The hook procedure runs inside get_message; a failed wait (-1) is not the end.
    while (port::get_message() != 0) {
    }

    port::unhook_windows_hook_ex(hook);
}

}  // namespace qk::keylock
