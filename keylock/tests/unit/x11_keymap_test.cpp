// The X11 port's translation of keys into what a Windows hook sees; no display needed.

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <span>

#include "keylock/virtual_keys.h"
#include "x11/x11_keymap.h"

namespace qk::keylock::x11 {
namespace {

// virtual_key takes a key's keysyms at levels 0 and 1 plus the Num Lock state and returns the
// Windows virtual-key code. The code 0xFF comes back for a dead key and for a key with no symbol.
TEST(X11Keymap, VirtualKeyCodes) {
    struct Case {
        Keysym level0, level1;
        bool num_lock;
        std::uint32_t vk;
    };
    // A letter or digit is found at either level, as the French digit row shows with its digit at
    // level 1. The level-3 shift counts as right Alt. Keypad keys give the navigation code without
    // Num Lock and the keypad code with it.
    const Case cases[] = {
        {XK_a, XK_A, false, 'A'},
        {XK_z, XK_Z, false, 'Z'},
        {XK_u, XK_U, true, VK_U},
        {XK_1, XK_exclam, false, '1'},
        {XK_ampersand, XK_1, false, '1'},  // French digit row
        {XK_BackSpace, XK_BackSpace, false, VK_BACK},
        {XK_Tab, XK_ISO_Left_Tab, false, VK_TAB},
        {XK_Return, XK_Return, false, VK_RETURN},
        {XK_KP_Enter, XK_KP_Enter, false, VK_RETURN},
        {XK_Escape, XK_Escape, false, VK_ESCAPE},
        {XK_space, XK_space, false, VK_SPACE},
        {XK_Control_L, XK_Control_L, false, VK_LCONTROL},
        {XK_Control_R, XK_Control_R, false, VK_RCONTROL},
        {XK_Alt_L, XK_Meta_L, false, VK_LMENU},
        {XK_Alt_R, XK_Meta_R, false, VK_RMENU},
        {XK_ISO_Level3_Shift, XK_Multi_key, false, VK_RMENU},  // AltGr
        {XK_Shift_L, XK_Shift_L, false, 0xA0},
        {XK_F1, XK_F1, false, 0x70},
        {XK_F10, XK_F10, false, VK_F10},
        {XK_F12, XK_F12, false, 0x7B},
        {XK_Left, XK_Left, false, 0x25},
        {XK_Down, XK_Down, false, 0x28},
        {XK_Delete, XK_Delete, false, 0x2E},
        {XK_KP_Home, XK_KP_7, false, 0x24},  // keypad 7 without Num Lock
        {XK_KP_Home, XK_KP_7, true, 0x67},   // and with it
        {XK_KP_Delete, XK_KP_Decimal, true, 0x6E},
        {XK_KP_Add, XK_KP_Add, true, 0x6B},
        {XK_comma, XK_less, false, 0xBC},
        {XK_apostrophe, XK_quotedbl, false, 0xDE},
        {XK_less, XK_greater, false, 0xE2},
        {XK_Super_L, XK_Super_L, false, 0x5B},
        {XK_eacute, XK_2, false, '2'},
        {XK_dead_circumflex, XK_dead_diaeresis, false, 0xFF},
        {0, 0, false, 0xFF},  // no symbol at all,
    };
    for (const Case& c : cases) {
        // The keysym is printed in hex, the form keysym.h uses.
        EXPECT_EQ(virtual_key(c.level0, c.level1, c.num_lock), c.vk) << "keysym " << std::hex << c.level0;
    }
}

// position_key maps an XKB key name to the code that the US layout has at that place, so a layout
// with no Latin letter on a key still gets a code.
TEST(X11Keymap, PositionsGiveTheUsLayoutsCodes) {
    struct Case {
        const char* name;
        std::uint32_t vk;
    };
    // The rows differ in length: AE and AD reach column 12, AC reaches 11 and AB stops at 10, and
    // column 00 does not exist. Malformed names, and names of keys outside the block, give 0xFF.
    const Case cases[] = {
        {"AD07", VK_U}, {"AD01", 'Q'}, {"AD10", 'P'}, {"AC01", 'A'}, {"AC09", 'L'}, {"AB01", 'Z'},
        {"AB07", 'M'},  {"AE01", '1'}, {"AE09", '9'}, {"AE10", '0'}, {"AE11", 0xBD}, {"AE12", 0xBB},
        {"AD11", 0xDB}, {"AD12", 0xDD}, {"AC10", 0xBA}, {"AC11", 0xDE}, {"AB08", 0xBC}, {"AB10", 0xBF},
        {"TLDE", 0xC0}, {"BKSL", 0xDC}, {"LSGT", 0xE2},
        // Past the end of a row, outside the block, malformed, or no name at all.
        {"AD13", 0xFF}, {"AB11", 0xFF}, {"AE00", 0xFF}, {"AE13", 0xFF}, {"FK01", 0xFF}, {"LCTL", 0xFF},
        {"AD7", 0xFF}, {"ADx7", 0xFF}, {"", 0xFF},
    };
    for (const Case& c : cases) EXPECT_EQ(position_key(c.name), c.vk) << c.name;
}

// The keys of "ru,us" (and others) as `xmodmap -pke` lists them: the key right of Y gives
// Cyrillic_ghe in the first group and u in the second.
TEST(X11Keymap, ALetterOfANonLatinLayoutTakesItsLatinCode) {
    // Each GroupKeysyms holds one group's two levels, and each array lists a key's groups in
    // layout order.
    const GroupKeysyms u_ru_us[] = {{XK_Cyrillic_ghe, XK_Cyrillic_GHE}, {XK_u, XK_U}};
    const GroupKeysyms u_ru[] = {{XK_Cyrillic_ghe, XK_Cyrillic_GHE}};
    const GroupKeysyms u_us_ru[] = {{XK_u, XK_U}, {XK_Cyrillic_ghe, XK_Cyrillic_GHE}};
    const GroupKeysyms q_us_fr[] = {{XK_q, XK_Q}, {XK_a, XK_A}};  // AZERTY puts A where QWERTY has Q
    const GroupKeysyms ha_ru_us[] = {{XK_Cyrillic_ha, XK_Cyrillic_HA}, {XK_bracketleft, XK_braceleft}};
    const GroupKeysyms digit_ru_us[] = {{XK_1, XK_exclam}, {XK_1, XK_exclam}};
    const GroupKeysyms alpha_gr_us[] = {{XK_Greek_alpha, XK_Greek_ALPHA}, {XK_a, XK_A}};
    const GroupKeysyms shin_il[] = {{XK_hebrew_shin, XK_A}};  // Hebrew's second level is Latin
    const GroupKeysyms dead_fr[] = {{XK_dead_circumflex, XK_dead_diaeresis}};
    const GroupKeysyms ctrl_ru[] = {{XK_Control_L, XK_Control_L}};
    const GroupKeysyms nothing[] = {{0, 0}};  // NoSymbol
    struct Case {
        const char* name;
        std::span<const GroupKeysyms> groups;
        std::size_t active;
        const char* position;
        std::uint32_t vk;
    };
    // A Latin letter in the active group wins; otherwise the key takes a Latin letter from another
    // group or falls back to its position. An active index past the key's groups still finds U.
    // Modifiers keep their own codes.
    const Case cases[] = {
        {"ru,us with ru in use", u_ru_us, 0, "AD07", VK_U},
        {"ru,us with us in use", u_ru_us, 1, "AD07", VK_U},
        {"ru alone", u_ru, 0, "AD07", VK_U},
        {"ru alone, a key with no position", u_ru, 0, "", 0xFF},
        {"us,ru with us in use", u_us_ru, 0, "AD07", VK_U},
        {"the active Latin group wins", q_us_fr, 1, "AD01", 'A'},
        {"the first group when it is active", q_us_fr, 0, "AD01", 'Q'},
        {"punctuation of the Latin group", ha_ru_us, 0, "AD11", 0xDB},
        {"digits of the layout in use", digit_ru_us, 0, "AE01", '1'},
        {"gr,us", alpha_gr_us, 0, "AC01", 'A'},
        {"il, its own second level", shin_il, 0, "AC01", 'A'},
        {"a dead key by its position", dead_fr, 0, "AD11", 0xDB},
        {"modifiers keep their own codes", ctrl_ru, 0, "LCTL", VK_LCONTROL},
        {"no symbol, no position", nothing, 0, "I120", 0xFF},
        {"an active group the key lacks", u_ru, 2, "AD07", VK_U},
    };
    for (const Case& c : cases) EXPECT_EQ(virtual_key(c.groups, c.active, c.position, false), c.vk) << c.name;
}

// Short names keep the step tables below readable.
constexpr std::uint32_t LCTRL = VK_LCONTROL, RCTRL = VK_RCONTROL, LALT = VK_LMENU, RALT = VK_RMENU;
constexpr std::uint32_t KD = WM_KEYDOWN, KU = WM_KEYUP, SKD = WM_SYSKEYDOWN, SKU = WM_SYSKEYUP;

// keyboard_message turns a press or release into the message a low-level hook sees, using the held
// keys in KeyboardState. With Alt held and Ctrl not held, keys come as system messages, and F10
// always does. Alt's release is a plain key-up once another key went down after it. In alt+ctrl+u,
// for example, Ctrl goes down while Ctrl is not yet held (KD), but its release with Alt still down
// is SKU.
TEST(X11Keymap, MessagesFollowTheWindowsAltRule) {
    struct Step {
        std::uint32_t vk;
        bool press;
        std::uint32_t message;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Sequences as Windows reports them to a low-level hook.
    const Case cases[] = {
        {"plain key", {{'A', true, KD}, {'A', false, KU}}},
        {"alt alone", {{LALT, true, SKD}, {LALT, false, SKU}}},
        {"right alt alone, held", {{RALT, true, SKD}, {RALT, true, SKD}, {RALT, false, SKU}}},
        {"alt+a", {{LALT, true, SKD}, {'A', true, SKD}, {'A', false, SKU}, {LALT, false, KU}}},
        {"ctrl+alt+a",
         {{LCTRL, true, KD}, {LALT, true, KD}, {'A', true, KD}, {'A', false, KU}, {LALT, false, KU}, {LCTRL, false, KU}}},
        {"alt+ctrl+u",
         {{LALT, true, SKD}, {RCTRL, true, KD}, {VK_U, true, KD}, {VK_U, false, KU}, {RCTRL, false, SKU},
          {LALT, false, KU}}},
        {"f10", {{VK_F10, true, SKD}, {VK_F10, false, SKU}}},
        {"ctrl+f10", {{LCTRL, true, KD}, {VK_F10, true, SKD}, {VK_F10, false, SKU}, {LCTRL, false, KU}}},
        {"shift+alt", {{0xA0, true, KD}, {LALT, true, SKD}, {LALT, false, SKU}, {0xA0, false, KU}}},
        {"ctrl+alt alone", {{LCTRL, true, KD}, {LALT, true, KD}, {LALT, false, KU}, {LCTRL, false, KU}}},
    };
    for (const Case& c : cases) {
        // A fresh state for each case, so no held key carries over between sequences.
        KeyboardState state;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            EXPECT_EQ(keyboard_message(state, s.vk, s.press), s.message) << c.name << ", step " << i;
        }
    }
}

TEST(X11Keymap, AModifierHeldBeforeTheGrabCounts) {
    KeyboardState state;
    state.down[LALT] = true;  // as found down when the grab began
    // Q comes as a system key-down because the Alt marked as held counts, and Alt's release after
    // it is a plain key-up, as in alt+a.
    EXPECT_EQ(keyboard_message(state, 'Q', true), SKD);
    EXPECT_EQ(keyboard_message(state, LALT, false), KU);
}

}  // namespace
}  // namespace qk::keylock::x11
