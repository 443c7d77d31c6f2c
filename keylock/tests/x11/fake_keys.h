#pragma once
// Exact key presses and releases through the XTEST extension, for sequences that
// xdotool would embellish (it adds the left-hand modifier to a right-hand one).

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <string>
#include <utility>
#include <vector>

namespace qk::keylock::test {

// Each step is a keysym name and true for a press, false for a release.
inline bool fake_keys(const std::vector<std::pair<std::string, bool>>& steps) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    bool ok = true;
    for (const auto& [name, press] : steps) {
        const KeyCode keycode = XKeysymToKeycode(display, XStringToKeysym(name.c_str()));
        if (keycode == 0) {
            ok = false;
            break;
        }
        XTestFakeKeyEvent(display, keycode, press ? True : False, CurrentTime);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return ok;
}

// The key that gives the keysym `name` in the current keymap; 0 when none does.
inline unsigned keycode_of(const std::string& name) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 0;
    const KeyCode keycode = XKeysymToKeycode(display, XStringToKeysym(name.c_str()));
    XCloseDisplay(display);
    return keycode;
}

// Each step is an X keycode and true for a press, false for a release: keys by their
// place on the keyboard, as a user types them, whatever the layout makes of them.
inline bool fake_keycodes(const std::vector<std::pair<unsigned, bool>>& steps) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    for (const auto& [keycode, press] : steps) {
        XTestFakeKeyEvent(display, keycode, press ? True : False, CurrentTime);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return true;
}

inline std::vector<std::pair<std::string, bool>> tap(const std::vector<std::string>& held, const std::string& key) {
    std::vector<std::pair<std::string, bool>> steps;
    for (const std::string& h : held) steps.emplace_back(h, true);
    steps.emplace_back(key, true);
    steps.emplace_back(key, false);
    for (auto it = held.rbegin(); it != held.rend(); ++it) steps.emplace_back(*it, false);
    return steps;
}

}  // namespace qk::keylock::test
