/*
 * Answers the pages' platform questions with fixed values: the enum texts, a status that needs
 * nothing, a single all-keyboards entry and a refusal for the helper. Only permissions_ready
 * depends on its inputs.
 */
#include "keylock/platform.h"

namespace qk::keylock {

std::string_view grant_state_text(GrantState state) {
    switch (state) {
        case GrantState::Granted: return "granted";
        case GrantState::Denied: return "denied";
        case GrantState::NotNeeded: return "not-needed";
    }
    // Reached only for a value outside the enumerators, such as static_cast<GrantState>(7), which
    // then reads as not-needed; the other two text functions fall back the same way.
    return "not-needed";
}

std::string_view helper_state_text(HelperState state) {
    switch (state) {
        case HelperState::NotNeeded: return "not-needed";
        case HelperState::Missing: return "missing";
        case HelperState::NeedsApproval: return "needs-approval";
        case HelperState::Outdated: return "outdated";
        case HelperState::Ready: return "ready";
    }
    return "not-needed";
}

std::string_view keyboard_kind_text(KeyboardKind kind) {
    switch (kind) {
        case KeyboardKind::BuiltIn: return "built-in";
        case KeyboardKind::Usb: return "usb";
        case KeyboardKind::Bluetooth: return "bluetooth";
        case KeyboardKind::Other: return "other";
        case KeyboardKind::All: return "all";
    }
    return "other";
}

KeylockStatus platform_status() {
    KeylockStatus status;
    status.keyboards = keyboard_list();
    status.secureInputHolder = std::nullopt;
    status.accessibility = GrantState::NotNeeded;
    status.inputMonitoring = GrantState::NotNeeded;
    status.inputDevices = GrantState::NotNeeded;
    status.helper = HelperState::NotNeeded;
    return status;
}

// The helper decides first: Ready is always enough, and NeedsApproval or Outdated never is. With
// NotNeeded or Missing, any single Denied grant fails it; for example, Missing with
// inputMonitoring Denied gives false.
bool permissions_ready(GrantState accessibility, GrantState inputMonitoring, GrantState inputDevices,
                       HelperState helper) {
    switch (helper) {
        case HelperState::NotNeeded:
        case HelperState::Missing:
            return accessibility != GrantState::Denied && inputMonitoring != GrantState::Denied &&
                   inputDevices != GrantState::Denied;
        case HelperState::NeedsApproval:
        case HelperState::Outdated:
            return false;
        case HelperState::Ready:
            return true;
    }
    return false;
}

std::vector<KeyboardDevice> keyboard_list() {
    return {KeyboardDevice{"all", "All keyboards", KeyboardKind::All}};
}

// Takes the devices by value and moves each id and name out, so the records keep the given order
// and count, and the caller's vector is untouched unless it was moved in.
std::vector<Keyboard> keyboard_records(std::vector<KeyboardDevice> devices) {
    std::vector<Keyboard> records;
    records.reserve(devices.size());
    for (KeyboardDevice& device : devices) {
        records.push_back(Keyboard{std::move(device.id), std::move(device.name),
                                   std::string(keyboard_kind_text(device.kind))});
    }
    return records;
}

KeylockError helper_unsupported() {
    return KeylockError{KeylockError::Unsupported{"the keyboard helper is macOS only"}};
}

}  // namespace qk::keylock
