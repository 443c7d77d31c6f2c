#pragma once
// Turning X key events into what a Windows low-level keyboard hook receives: the
// virtual-key code of a keysym and the keyboard message of a press or release.
// Pure functions, so they are tested without a display.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qk::keylock::x11 {

// An X keysym (the same type as Xlib's KeySym).
using Keysym = unsigned long;

// The virtual-key code of a key in one group, from its keysyms at shift level 0 and 1.
// Level 1 serves keys whose unshifted symbol has no code (the digit row of a French
// keyboard) and keypad digits while Num Lock is on. 0xFF when nothing fits.
std::uint32_t virtual_key(Keysym level0, Keysym level1, bool num_lock);

// A key's keysyms at shift levels 0 and 1 in one group (layout) of the keymap.
struct GroupKeysyms {
    Keysym level0 = 0;
    Keysym level1 = 0;
};

// The code of the key at a keyboard position, by its XKB key name ("AD07" is the key
// right of Y on a US keyboard), as the US layout names it; 0xFF for the other positions.
std::uint32_t position_key(std::string_view xkb_key_name);

// The virtual-key code of a key as Windows gives it under any layout: from the active
// group first; a key that group gives no code (a letter of a Cyrillic, Greek or Hebrew
// layout) takes it from the first other group that does ("ru,us": the Latin one), and
// with no such group from its position, so Ctrl+Alt+U and the letter labels work
// whatever the first layout is. `groups` holds the key's groups in keymap order.
std::uint32_t virtual_key(std::span<const GroupKeysyms> groups, std::size_t active_group,
                          std::string_view xkb_key_name, bool num_lock);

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
