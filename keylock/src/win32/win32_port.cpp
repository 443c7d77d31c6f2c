// The hook port on Windows: the real calls, one for one.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "hook_port.h"

namespace qk::keylock::port {

namespace {

// The engine's procedure, reached through a function with the system's calling
// convention.
std::atomic<HookProc> engine_proc{nullptr};

LRESULT CALLBACK low_level_keyboard_proc(int code, WPARAM wparam, LPARAM lparam) {
    const HookProc proc = engine_proc.load();
    if (proc == nullptr) return CallNextHookEx(nullptr, code, wparam, lparam);
    return proc(code, wparam, lparam);
}

struct LocalFreer {
    void operator()(wchar_t* text) const { LocalFree(text); }
};

std::string to_utf8(const wchar_t* text, int length) {
    if (length <= 0) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

bool is_trailing_space(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

}  // namespace

ModuleHandle get_module_handle() { return GetModuleHandleW(nullptr); }

HookHandle set_windows_hook_ex(HookProc proc, ModuleHandle module) {
    // The thread's message queue first. Wine makes a thread's queue only at its first
    // message call; until then it hands every key past that thread's hook to the focused
    // window and refuses the thread's WM_QUIT. Keys typed between the start and the hook
    // thread's first wait would escape the lock, and a stop in that gap would wait for
    // ever. A peek makes the queue.
    MSG message;
    PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    engine_proc.store(proc);
    return SetWindowsHookExW(WH_KEYBOARD_LL, &low_level_keyboard_proc, static_cast<HINSTANCE>(module), 0);
}

std::intptr_t call_next_hook_ex(int code, std::uintptr_t wparam, std::intptr_t lparam) {
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

int get_message() {
    MSG message{};
    return GetMessageW(&message, nullptr, 0, 0);
}

bool unhook_windows_hook_ex(HookHandle hook) { return UnhookWindowsHookEx(static_cast<HHOOK>(hook)) != 0; }

std::uint32_t get_current_thread_id() { return GetCurrentThreadId(); }

bool post_thread_quit(std::uint32_t thread_id) { return PostThreadMessageW(thread_id, WM_QUIT, 0, 0) != 0; }

// The system's text for the last error, as an HRESULT of the Win32 facility: the message
// with trailing white space removed, then " (0x8007XXXX)"; only the HRESULT when the
// system has no text for it.
std::string last_error_text() {
    const DWORD code = GetLastError();
    const DWORD hresult = 0x80070000u | (code & 0xFFFFu);

    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, hresult,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    const std::unique_ptr<wchar_t, LocalFreer> owned(buffer);

    int kept = static_cast<int>(length);
    while (kept > 0 && is_trailing_space(buffer[kept - 1])) --kept;
    const std::string text = buffer != nullptr ? to_utf8(buffer, kept) : std::string();

    char number[16];
    std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(hresult));
    return text.empty() ? std::string(number) : text + " (" + number + ")";
}

}  // namespace qk::keylock::port
