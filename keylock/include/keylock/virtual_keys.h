#pragma once
// The Windows keyboard vocabulary the hook procedure speaks: message codes, the
// virtual-key codes it looks at, and the record a low-level keyboard hook receives.
// Kept to our own declarations so the engine never needs a platform header.

#include <cstdint>

namespace qk::keylock {

inline constexpr int HC_ACTION = 0;
inline constexpr int WH_KEYBOARD_LL = 13;

inline constexpr std::uint32_t WM_QUIT = 0x0012;
inline constexpr std::uint32_t WM_KEYDOWN = 0x0100;
inline constexpr std::uint32_t WM_KEYUP = 0x0101;
inline constexpr std::uint32_t WM_SYSKEYDOWN = 0x0104;
inline constexpr std::uint32_t WM_SYSKEYUP = 0x0105;

inline constexpr std::uint32_t VK_BACK = 0x08;
inline constexpr std::uint32_t VK_TAB = 0x09;
inline constexpr std::uint32_t VK_RETURN = 0x0D;
inline constexpr std::uint32_t VK_CONTROL = 0x11;
inline constexpr std::uint32_t VK_MENU = 0x12;
inline constexpr std::uint32_t VK_ESCAPE = 0x1B;
inline constexpr std::uint32_t VK_SPACE = 0x20;
inline constexpr std::uint32_t VK_F10 = 0x79;
inline constexpr std::uint32_t VK_LCONTROL = 0xA2;
inline constexpr std::uint32_t VK_RCONTROL = 0xA3;
inline constexpr std::uint32_t VK_LMENU = 0xA4;
inline constexpr std::uint32_t VK_RMENU = 0xA5;
inline constexpr std::uint32_t VK_U = 0x55;

// KBDLLHOOKSTRUCT flags.
inline constexpr std::uint32_t LLKHF_EXTENDED = 0x01;
inline constexpr std::uint32_t LLKHF_INJECTED = 0x10;
inline constexpr std::uint32_t LLKHF_ALTDOWN = 0x20;
inline constexpr std::uint32_t LLKHF_UP = 0x80;

// Same layout as the record Windows passes to a low-level keyboard hook.
struct KBDLLHOOKSTRUCT {
    std::uint32_t vkCode;
    std::uint32_t scanCode;
    std::uint32_t flags;
    std::uint32_t time;
    std::uintptr_t dwExtraInfo;
};

constexpr bool is_ctrl_key(std::uint32_t vk) { return vk == VK_CONTROL || vk == VK_LCONTROL || vk == VK_RCONTROL; }
constexpr bool is_alt_key(std::uint32_t vk) { return vk == VK_MENU || vk == VK_LMENU || vk == VK_RMENU; }

}  // namespace qk::keylock
