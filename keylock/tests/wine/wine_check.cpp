// Checks of the Windows hook under Wine. Keys are injected with SendInput; a window of
// this program, pumped on the main thread, stands for every other application and
// keeps the characters it receives. Prints one line per check and a summary line
// "wine: N passed, M failed"; exits non-zero on any failure.
//
// Every wait ends when what it waits for arrives. BOUND only ends a wait that failed, and
// the check then fails with what was seen.
//
// SendInput returns once the hook has answered. Wine passes a key on to the focused window
// when the hook has not answered within 2 s (its fixed LowLevelHooksTimeout); a hook thread
// that does nothing but wait for messages answers in milliseconds even on a loaded machine.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hook_port.h"
#include "keylock/hook_thread.h"
#include "keylock/keylock.h"
#include "../unit/recorder.h"

namespace {

using namespace qk::keylock;
using namespace std::chrono_literals;
using test::Recorder;
using test::chord;
using test::key;

constexpr auto BOUND = 10s;

int passed = 0;
int failed = 0;

void check(bool ok, const std::string& name, const std::string& detail = {}) {
    if (ok) {
        ++passed;
        std::printf("ok   %s\n", name.c_str());
    } else {
        ++failed;
        std::printf("FAIL %s%s%s\n", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    }
    std::fflush(stdout);
}

// --- the other application: a focused window that keeps the characters it receives ---

// Touched only on the main thread, which pumps the window.
std::wstring received;
bool focused = false;

LRESULT CALLBACK witness_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_CHAR:
        received.push_back(static_cast<wchar_t>(wparam));
        return 0;
    case WM_SETFOCUS:
        focused = true;
        break;
    case WM_KILLFOCUS:
        focused = false;
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

HWND open_witness() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = witness_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"QuellkeyWitness";
    RegisterClassW(&window_class);
    HWND window = CreateWindowExW(0, L"QuellkeyWitness", L"witness", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 320,
                                  240, nullptr, nullptr, window_class.hInstance, nullptr);
    SetForegroundWindow(window);
    SetFocus(window);
    return window;
}

// Lets the window handle what arrives until `done` holds; false if BOUND passed first.
template <class Done>
bool pump_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + BOUND;
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (done()) return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

std::string describe(const std::wstring& chars) {
    std::string out = std::to_string(chars.size()) + " characters \"";
    for (wchar_t c : chars) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned>(c));
            out += code;
        }
    }
    return out + "\"";
}

// --- input ----------------------------------------------------------------------------

struct Stroke {
    WORD vk;
    bool up;
};

std::vector<Stroke> tap(std::vector<WORD> held, WORD key) {
    std::vector<Stroke> strokes;
    for (WORD h : held) strokes.push_back({h, false});
    strokes.push_back({key, false});
    strokes.push_back({key, true});
    for (auto it = held.rbegin(); it != held.rend(); ++it) strokes.push_back({*it, true});
    return strokes;
}

std::vector<Stroke> type(const std::vector<WORD>& keys) {
    std::vector<Stroke> strokes;
    for (WORD k : keys) {
        strokes.push_back({k, false});
        strokes.push_back({k, true});
    }
    return strokes;
}

void send(const std::vector<Stroke>& strokes) {
    for (const Stroke& s : strokes) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = s.vk;
        input.ki.dwFlags = s.up ? KEYEVENTF_KEYUP : 0;
        SendInput(1, &input, sizeof input);
    }
}

// The input queue keeps its order: a key that reached the window is handled before any
// key typed after it. Types the sentinel key and pumps until its character arrives;
// returns what arrived before it (or everything, if it never came) and keeps what
// followed it.
struct BeforeSentinel {
    bool arrived;
    std::wstring before;
};

constexpr WORD SENTINEL_KEY = 'Z';
constexpr wchar_t SENTINEL_CHAR = L'z';

BeforeSentinel type_sentinel() {
    send(type({SENTINEL_KEY}));
    const bool arrived = pump_until([] { return received.find(SENTINEL_CHAR) != std::wstring::npos; });
    const std::size_t at = arrived ? received.find(SENTINEL_CHAR) : received.size();
    BeforeSentinel result{arrived, received.substr(0, at)};
    received.erase(0, arrived ? at + 1 : at);
    return result;
}

// --- reports --------------------------------------------------------------------------

std::string describe(const std::vector<KeyReport>& reports) {
    std::string out = "[";
    for (const KeyReport& r : reports) {
        if (out.size() > 1) out += ", ";
        if (auto* key = std::get_if<KeyReport::Key>(&r.value)) {
            out += "\"" + key->label + "\"";
        } else {
            out += "chord";
        }
    }
    return out + "]";
}

// Waits for as many reports as expected; any beyond them show up in the next take.
void expect_reports(const std::string& name, Recorder& recorder, const std::vector<KeyReport>& expected) {
    const std::vector<KeyReport> got = recorder.take(expected.size(), BOUND);
    check(got == expected, name, "got " + describe(got) + ", expected " + describe(expected));
}

// --- the port ---------------------------------------------------------------------------

// A stop may come before the hook thread first waits for a message: the port promises
// that setting the hook gave the thread a queue that takes its WM_QUIT already.
void check_stop_before_first_wait() {
    struct Shared {
        std::promise<std::uint32_t> hooked;  // the thread's id, 0 when the hook was not set
        std::promise<void> go;
        std::promise<int> ended;  // what the last wait for a message returned
    };
    auto shared = std::make_shared<Shared>();
    std::future<std::uint32_t> hooked = shared->hooked.get_future();
    std::future<int> ended = shared->ended.get_future();
    std::thread thread([shared, go = shared->go.get_future()] {
        port::HookHandle hook = port::set_windows_hook_ex(&keyboard_hook_proc, port::get_module_handle());
        shared->hooked.set_value(hook != nullptr ? port::get_current_thread_id() : 0);
        if (hook == nullptr) return;
        go.wait();  // no message call of this thread before the quit is posted
        int got = 0;
        while ((got = port::get_message()) > 0) {
        }
        port::unhook_windows_hook_ex(hook);
        shared->ended.set_value(got);
    });

    std::string detail;
    if (hooked.wait_for(BOUND) != std::future_status::ready) {
        detail = "the hook thread did not set its hook";
    } else if (const std::uint32_t thread_id = hooked.get(); thread_id == 0) {
        detail = "the hook was not set";
    } else if (!port::post_thread_quit(thread_id)) {
        detail = "the quit was refused: " + port::last_error_text();
    }
    shared->go.set_value();
    if (detail.empty()) {
        if (ended.wait_for(BOUND) != std::future_status::ready) {
            detail = "the hook thread did not end";
        } else if (const int got = ended.get(); got != 0) {
            detail = "the wait for a message ended with " + std::to_string(got);
        }
    }
    check(detail.empty(), "a stop reaches the hook thread before its first wait", detail);
    // A thread that missed its quit waits for ever; it ends with the program.
    if (detail.empty()) {
        thread.join();
    } else {
        thread.detach();
    }
}

}  // namespace

int main() {
    const HWND witness = open_witness();
    const bool has_focus = pump_until([witness] { return focused && GetForegroundWindow() == witness; });

    send(type({'A'}));
    const bool typed = pump_until([] { return !received.empty(); });
    check(has_focus && typed && received == L"a", "typing reaches the other window before the lock",
          (has_focus ? "" : "the window never had the focus; ") + describe(received));
    received.clear();

    Recorder recorder;
    {
        auto started = start_hook({"all"}, recorder.callback());
        check(started.ok(), "the hook starts",
              started.ok() ? std::string() : keylock_error_text(started.error()));
        if (!started.ok()) {
            std::printf("wine: %d passed, %d failed\n", passed, failed);
            return 1;
        }

        send(type({'H', 'I', VK_SPACE, '1', VK_BACK, VK_RETURN, VK_TAB, VK_ESCAPE, VK_F5, VK_NUMPAD1}));
        expect_reports("key-downs are reported by label", recorder,
                       {key("H"), key("I"), key("space"), key("1"), key("\u232B"), key("\u23CE"), key("Tab"),
                        key("Esc"), key("\u00B7"), key("\u00B7")});

        send(tap({VK_CONTROL, VK_MENU}, 'U'));
        expect_reports("Ctrl+Alt+U is reported once", recorder, {chord()});

        send(tap({VK_RMENU, VK_RCONTROL}, 'U'));
        expect_reports("right Alt+Ctrl+U is reported once", recorder, {chord()});

        send(tap({VK_MENU}, 'U'));
        send(tap({VK_SHIFT}, 'B'));
        expect_reports("Alt+U is a letter, Shift is a key", recorder, {key("U"), key("\u00B7"), key("B")});
    }

    // Anything typed while locked that reached the window came before the sentinel.
    const BeforeSentinel after = type_sentinel();
    check(after.before.empty(), "the other window received no characters while locked", describe(after.before));
    check(after.arrived && received.empty(), "the other window types again after the stop",
          after.arrived ? describe(L"z" + received) : "the sentinel never arrived");
    received.clear();
    // The hook runs before a key reaches any window: a hook still in place would have
    // reported the sentinel by now.
    expect_reports("nothing is reported after the stop", recorder, {});

    std::vector<KeyReport> second;
    {
        auto started = start_hook({}, recorder.callback());
        check(started.ok(), "the hook starts again after a stop",
              started.ok() ? std::string() : keylock_error_text(started.error()));
        send(type({'Q'}));
        second = recorder.take(1, BOUND);
    }
    // The stop waited for the hook thread: every report of this lock is in by now.
    for (KeyReport& report : recorder.taken()) second.push_back(std::move(report));
    check(second == std::vector<KeyReport>{key("Q")}, "the new hook reports",
          "got " + describe(second) + ", expected [\"Q\"]");
    const BeforeSentinel after_second = type_sentinel();
    check(after_second.before.empty() && after_second.arrived, "the new hook swallows",
          after_second.arrived ? describe(after_second.before) : "the sentinel never arrived");
    received.clear();

    SetLastError(ERROR_ACCESS_DENIED);
    const std::string denied = port::last_error_text();
    const std::string suffix = " (0x80070005)";
    const bool has_suffix = denied.size() > suffix.size() &&
                            denied.compare(denied.size() - suffix.size(), suffix.size(), suffix) == 0;
    const char before_suffix = has_suffix ? denied[denied.size() - suffix.size() - 1] : ' ';
    check(has_suffix && before_suffix != ' ' && before_suffix != '\n' && before_suffix != '\r',
          "a system error reads as its text and its HRESULT", "\"" + denied + "\"");

    SetLastError(0xFFFF);
    const std::string unknown = port::last_error_text();
    check(unknown.size() >= 10 && unknown.compare(unknown.size() - 10, 10, "0x8007FFFF") == 0,
          "an error without text still shows its HRESULT", "\"" + unknown + "\"");

    // Last: when it fails, its thread keeps a hook to the end of the program.
    check_stop_before_first_wait();

    std::printf("wine: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
