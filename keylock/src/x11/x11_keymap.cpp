#include "x11/x11_keymap.h"

#include <X11/keysym.h>

#include "keylock/virtual_keys.h"

namespace qk::keylock::x11 {

namespace {

constexpr std::uint32_t NO_KEY = 0xFF;

bool is_keypad_digit(Keysym keysym) {
    return (keysym >= XK_KP_0 && keysym <= XK_KP_9) || keysym == XK_KP_Decimal || keysym == XK_KP_Separator;
}

std::uint32_t code_of(Keysym k) {
    if (k >= XK_a && k <= XK_z) return static_cast<std::uint32_t>('A' + (k - XK_a));
    if (k >= XK_A && k <= XK_Z) return static_cast<std::uint32_t>('A' + (k - XK_A));
    if (k >= XK_0 && k <= XK_9) return static_cast<std::uint32_t>('0' + (k - XK_0));
    if (k >= XK_KP_0 && k <= XK_KP_9) return static_cast<std::uint32_t>(0x60 + (k - XK_KP_0));
    if (k >= XK_F1 && k <= XK_F24) return static_cast<std::uint32_t>(0x70 + (k - XK_F1));

    switch (k) {
        case XK_BackSpace: return VK_BACK;
        case XK_Tab:
        case XK_ISO_Left_Tab: return VK_TAB;
        case XK_Clear:
        case XK_KP_Begin: return 0x0C;
        case XK_Return:
        case XK_KP_Enter: return VK_RETURN;
        case XK_Pause: return 0x13;
        case XK_Caps_Lock: return 0x14;
        case XK_Escape: return VK_ESCAPE;
        case XK_space:
        case XK_KP_Space: return VK_SPACE;
        case XK_Prior:
        case XK_KP_Prior: return 0x21;
        case XK_Next:
        case XK_KP_Next: return 0x22;
        case XK_End:
        case XK_KP_End: return 0x23;
        case XK_Home:
        case XK_KP_Home: return 0x24;
        case XK_Left:
        case XK_KP_Left: return 0x25;
        case XK_Up:
        case XK_KP_Up: return 0x26;
        case XK_Right:
        case XK_KP_Right: return 0x27;
        case XK_Down:
        case XK_KP_Down: return 0x28;
        case XK_Select: return 0x29;
        case XK_Execute: return 0x2B;
        case XK_Print: return 0x2C;
        case XK_Insert:
        case XK_KP_Insert: return 0x2D;
        case XK_Delete:
        case XK_KP_Delete: return 0x2E;
        case XK_Help: return 0x2F;
        case XK_Super_L: return 0x5B;
        case XK_Super_R: return 0x5C;
        case XK_Menu: return 0x5D;
        case XK_KP_Multiply: return 0x6A;
        case XK_KP_Add: return 0x6B;
        case XK_KP_Separator: return 0x6C;
        case XK_KP_Subtract: return 0x6D;
        case XK_KP_Decimal: return 0x6E;
        case XK_KP_Divide: return 0x6F;
        case XK_Num_Lock: return 0x90;
        case XK_Scroll_Lock: return 0x91;
        case XK_Shift_L: return 0xA0;
        case XK_Shift_R: return 0xA1;
        case XK_Control_L: return VK_LCONTROL;
        case XK_Control_R: return VK_RCONTROL;
        case XK_Alt_L:
        case XK_Meta_L: return VK_LMENU;
        // AltGr is the right Alt key on Windows.
        case XK_Alt_R:
        case XK_Meta_R:
        case XK_ISO_Level3_Shift:
        case XK_Mode_switch: return VK_RMENU;
        // The punctuation keys by their US positions, as Windows names them.
        case XK_semicolon: return 0xBA;
        case XK_equal:
        case XK_KP_Equal: return 0xBB;
        case XK_comma: return 0xBC;
        case XK_minus: return 0xBD;
        case XK_period: return 0xBE;
        case XK_slash: return 0xBF;
        case XK_grave: return 0xC0;
        case XK_bracketleft: return 0xDB;
        case XK_backslash: return 0xDC;
        case XK_bracketright: return 0xDD;
        case XK_apostrophe: return 0xDE;
        case XK_less: return 0xE2;  // the extra key next to left Shift on ISO keyboards
        default: return NO_KEY;
    }
}

}  // namespace

std::uint32_t virtual_key(Keysym level0, Keysym level1, bool num_lock) {
    if (num_lock && is_keypad_digit(level1)) return code_of(level1);
    const std::uint32_t code = code_of(level0);
    return code != NO_KEY ? code : code_of(level1);
}

std::uint32_t position_key(std::string_view name) {
    struct Row {
        std::string_view prefix;
        std::string_view keys;  // codes of the positions 01, 02, ... of the row
    };
    // The alphanumeric block by rows: E (digits), D, C and B (letters), with the
    // punctuation codes Windows gives those positions written as escapes.
    static constexpr Row rows[] = {
        {"AE", "1234567890\xBD\xBB"},
        {"AD", "QWERTYUIOP\xDB\xDD"},
        {"AC", "ASDFGHJKL\xBA\xDE"},
        {"AB", "ZXCVBNM\xBC\xBE\xBF"},
    };
    if (name.size() == 4) {
        for (const Row& row : rows) {
            if (!name.starts_with(row.prefix)) continue;
            const char tens = name[2], ones = name[3];
            if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return NO_KEY;
            const int column = (tens - '0') * 10 + (ones - '0');
            if (column < 1 || static_cast<std::size_t>(column) > row.keys.size()) return NO_KEY;
            return static_cast<unsigned char>(row.keys[static_cast<std::size_t>(column - 1)]);
        }
    }
    if (name == "TLDE") return 0xC0;
    if (name == "BKSL") return 0xDC;
    if (name == "LSGT") return 0xE2;
    return NO_KEY;
}

std::uint32_t virtual_key(std::span<const GroupKeysyms> groups, std::size_t active_group, std::string_view name,
                          bool num_lock) {
    if (active_group < groups.size()) {
        const GroupKeysyms& g = groups[active_group];
        const std::uint32_t code = virtual_key(g.level0, g.level1, num_lock);
        if (code != NO_KEY) return code;
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i == active_group) continue;
        const std::uint32_t code = virtual_key(groups[i].level0, groups[i].level1, num_lock);
        if (code != NO_KEY) return code;
    }
    return position_key(name);
}

// The rule Windows follows for low-level hooks (checked against Wine, which mirrors it):
// - F10 is always a system key, down and up, even with Ctrl held.
// - The release of an Alt key is WM_SYSKEYUP only when that Alt's key-down was a system
//   key-down and no other key went down since (Alt tapped alone); otherwise WM_KEYUP.
// - Every other press or release is a system message when, after the event, an Alt key
//   is down and no Ctrl key is. So Ctrl+Alt+key gives plain WM_KEYDOWN, Alt pressed
//   alone gives WM_SYSKEYDOWN, and releasing Ctrl while Alt stays down gives WM_SYSKEYUP.
std::uint32_t keyboard_message(KeyboardState& state, std::uint32_t vk, bool press) {
    const bool repeat = press && vk < state.down.size() && state.down[vk];
    if (vk < state.down.size()) state.down[vk] = press;
    const bool ctrl = state.down[VK_LCONTROL] || state.down[VK_RCONTROL];
    const bool alt = state.down[VK_LMENU] || state.down[VK_RMENU];

    bool system;
    if (vk == VK_F10) {
        system = true;
    } else if (is_alt_key(vk) && !press) {
        system = state.alt_alone;
    } else {
        system = alt && !ctrl;
    }

    if (is_alt_key(vk)) {
        if (!press) {
            state.alt_alone = false;
        } else if (!repeat) {
            state.alt_alone = system;
        }
    } else if (press) {
        state.alt_alone = false;
    }

    if (press) return system ? WM_SYSKEYDOWN : WM_KEYDOWN;
    return system ? WM_SYSKEYUP : WM_KEYUP;
}

}  // namespace qk::keylock::x11
