#pragma once
// The hook port: the Win32-shaped calls the engine makes, one per Windows function it
// needs. Exactly one implementation is linked into each keylock library (win32, x11,
// sim); the engine is written against these declarations only.

#include <cstdint>
#include <string>

namespace qk::keylock::port {

using ModuleHandle = void*;
using HookHandle = void*;
using HookProc = std::intptr_t (*)(int code, std::uintptr_t wparam, std::intptr_t lparam);

// GetModuleHandleW(nullptr): null on failure.
ModuleHandle get_module_handle();
// SetWindowsHookExW(WH_KEYBOARD_LL, proc, module, 0): null or all bits set on failure.
// On success the calling thread has a message queue that post_thread_quit can reach, and
// every key waits for the hook from then on, also before the thread first waits for a message.
HookHandle set_windows_hook_ex(HookProc proc, ModuleHandle module);
// CallNextHookEx(nullptr, code, wparam, lparam).
std::intptr_t call_next_hook_ex(int code, std::uintptr_t wparam, std::intptr_t lparam);
// GetMessageW(&msg, nullptr, 0, 0): waits, calling the hook procedure for each key event
// meanwhile; 0 for WM_QUIT, -1 on error, otherwise positive.
int get_message();
// UnhookWindowsHookEx: false on failure.
bool unhook_windows_hook_ex(HookHandle hook);
// GetCurrentThreadId().
std::uint32_t get_current_thread_id();
// PostThreadMessageW(thread_id, WM_QUIT, 0, 0): false on failure.
bool post_thread_quit(std::uint32_t thread_id);
// The text of the calling thread's last error from one of the calls above.
std::string last_error_text();

}  // namespace qk::keylock::port
