#pragma once
// Turning X key events into what a Windows low-level keyboard hook receives: the
// virtual-key code of a keysym and the keyboard message of a press or release.
// Pure functions, so they are tested without a display.

#include <array>
#include <cstdint>

namespace qk::keylock::x11 {

// An X keysym (the same type as Xlib's KeySym).
using Keysym = unsigned long;

// The virtual-key code of a key, from its keysyms at shift level 0 and 1 of the active
// group. Level 1 serves keys whose unshifted symbol has no code (the digit row of a
// French keyboard) and keypad digits while Num Lock is on. 0xFF when nothing fits.
std::uint32_t virtual_key(Keysym level0, Keysym level1, bool num_lock);

// Which keys are down, by virtual-key code, and whether an Alt key-down has stood
// alone so far (its release then counts as a system key, as for opening a menu).
struct KeyboardState {
    std::array<bool, 256> down{};
    bool alt_alone = false;
};

// Records a press or release and returns its message: WM_KEYDOWN, WM_KEYUP,
// WM_SYSKEYDOWN or WM_SYSKEYUP.
std::uint32_t keyboard_message(KeyboardState& state, std::uint32_t vk, bool press);

}  // namespace qk::keylock::x11
