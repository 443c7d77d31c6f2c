#pragma once
// The engine's answers to the pages' platform questions. A low-level hook needs no
// permission and no helper and locks every keyboard at once, so the answers are fixed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keylock/error.h"

namespace qk::keylock {

enum class GrantState : std::uint8_t { Granted = 0, Denied = 1, NotNeeded = 2 };
enum class HelperState : std::uint8_t { NotNeeded = 0, Missing = 1, NeedsApproval = 2, Outdated = 3, Ready = 4 };
enum class KeyboardKind : std::uint8_t { BuiltIn = 0, Usb = 1, Bluetooth = 2, Other = 3, All = 4 };

// The texts the pages receive: "granted", "denied", "not-needed".
std::string_view grant_state_text(GrantState state);
// "not-needed", "missing", "needs-approval", "outdated", "ready".
std::string_view helper_state_text(HelperState state);
// "built-in", "usb", "bluetooth", "other", "all".
std::string_view keyboard_kind_text(KeyboardKind kind);

struct KeyboardDevice {
    std::string id;    // sent back by the pages in deviceIds
    std::string name;  // shown to the user
    KeyboardKind kind = KeyboardKind::Other;
    bool operator==(const KeyboardDevice&) const = default;
};

// A keyboard as the pages see it: the kind written as its text.
struct Keyboard {
    std::string id;
    std::string name;
    std::string kind;
    bool operator==(const Keyboard&) const = default;
};

struct KeylockStatus {
    std::vector<KeyboardDevice> keyboards;
    std::optional<std::string> secureInputHolder;
    GrantState accessibility = GrantState::NotNeeded;
    GrantState inputMonitoring = GrantState::NotNeeded;
    GrantState inputDevices = GrantState::NotNeeded;
    HelperState helper = HelperState::NotNeeded;
    bool operator==(const KeylockStatus&) const = default;
};

KeylockStatus platform_status();
bool permissions_ready(GrantState accessibility, GrantState inputMonitoring, GrantState inputDevices,
                       HelperState helper);
// Exactly one pseudo-keyboard: {"all", "All keyboards", all}, built afresh each call.
std::vector<KeyboardDevice> keyboard_list();
std::vector<Keyboard> keyboard_records(std::vector<KeyboardDevice> devices);
// The refusal of installing or removing the keyboard helper.
KeylockError helper_unsupported();

}  // namespace qk::keylock
