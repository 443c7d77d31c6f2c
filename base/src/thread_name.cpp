#include "base/thread.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace qk::base {

#ifdef _WIN32

void set_current_thread_name(const char* name) noexcept {
    // Only on Windows 10 and later: looked up, not imported, so older systems still start.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return;
    const auto set_description =
        reinterpret_cast<SetDescription>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    if (set_description == nullptr) return;
    wchar_t wide[64] = {};
    MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 63);
    set_description(GetCurrentThread(), wide);
}

#else

void set_current_thread_name(const char* name) noexcept {
    // Linux refuses a name longer than 15 bytes outright; the start of it is kept instead.
    char kept[16] = {};
    for (int i = 0; i < 15 && name[i] != '\0'; ++i) kept[i] = name[i];
    pthread_setname_np(pthread_self(), kept);
}

#endif

}  // namespace qk::base
