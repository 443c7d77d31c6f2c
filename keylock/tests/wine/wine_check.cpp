// Checks of the Windows hook under Wine. Keys are injected with SendInput; a window of
// this program, pumped on the main thread, stands for every other application and
// counts the characters it receives. Prints one line per check and a summary line
// "wine: N passed, M failed"; exits non-zero on any failure.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hook_port.h"
#include "keylock/keylock.h"
#include "../unit/recorder.h"

namespace {

using namespace qk::keylock;
using namespace std::chrono_literals;
using test::Recorder;
using test::chord;
using test::key;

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

// --- the other application: a focused window that counts characters ---------------

std::atomic<int> chars_received{0};

LRESULT CALLBACK witness_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_CHAR) {
        ++chars_received;
        return 0;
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

// Lets the window handle what has arrived for a while.
void pump(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        Sleep(10);
    }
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
    pump(300ms);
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


void expect_reports(const std::string& name, Recorder& recorder, const std::vector<KeyReport>& expected) {
    const std::vector<KeyReport> got = recorder.taken();
    check(got == expected, name, "got " + describe(got) + ", expected " + describe(expected));
}

}  // namespace

int main() {
    open_witness();
    pump(300ms);

    send(type({'A'}));
    const int typed = chars_received.exchange(0);
    check(typed == 1, "typing reaches the other window before the lock", std::to_string(typed) + " characters");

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

        const int swallowed = chars_received.exchange(0);
        check(swallowed == 0, "the other window received no characters while locked",
              std::to_string(swallowed) + " characters");
    }

    send(type({'Z'}));
    const int after = chars_received.exchange(0);
    check(after == 1, "the other window types again after the stop", std::to_string(after) + " characters");
    expect_reports("nothing is reported after the stop", recorder, {});

    {
        auto started = start_hook({}, recorder.callback());
        check(started.ok(), "the hook starts again after a stop",
              started.ok() ? std::string() : keylock_error_text(started.error()));
        send(type({'Q'}));
        expect_reports("the new hook reports", recorder, {key("Q")});
        check(chars_received.exchange(0) == 0, "the new hook swallows");
    }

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

    std::printf("wine: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
