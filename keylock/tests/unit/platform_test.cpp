/*
 * Checks the platform layer that needs no permissions and no helper. Its status is stable, lists
 * only the single all-keyboards entry, and reports every grant and the helper as not needed. It
 * also pins when permissions_ready holds, the text of each grant and helper state, how device
 * entries become Keyboard records, and the Unsupported error for the helper.
 */
#include <gtest/gtest.h>

#include "keylock/platform.h"

namespace qk::keylock {
namespace {

TEST(Platform, StatusNeedsNothingAndListsAllKeyboards) {
    const KeylockStatus status = platform_status();
    // Two calls must agree, so the status carries no state that changes between calls.
    EXPECT_EQ(status, platform_status());
    EXPECT_EQ(status.keyboards, (std::vector<KeyboardDevice>{{"all", "All keyboards", KeyboardKind::All}}));
    EXPECT_FALSE(status.secureInputHolder.has_value());
    EXPECT_EQ(status.accessibility, GrantState::NotNeeded);
    EXPECT_EQ(status.inputMonitoring, GrantState::NotNeeded);
    EXPECT_EQ(status.inputDevices, GrantState::NotNeeded);
    EXPECT_EQ(status.helper, HelperState::NotNeeded);
    EXPECT_TRUE(permissions_ready(status.accessibility, status.inputMonitoring, status.inputDevices, status.helper));
}

TEST(Platform, PermissionsReadyByHelperState) {
    using G = GrantState;
    using H = HelperState;
    struct Case {
        G a, m, d;
        H helper;
        bool ready;
    };
    // A Ready helper makes permissions ready even with all three grants denied. Outdated and
    // NeedsApproval block even when everything is granted. With NotNeeded or Missing the grants
    // decide: Granted and NotNeeded both pass, and any Denied fails.
    const Case cases[] = {
        {G::NotNeeded, G::NotNeeded, G::NotNeeded, H::NotNeeded, true},
        {G::Granted, G::Granted, G::NotNeeded, H::Missing, true},
        {G::Granted, G::Denied, G::Granted, H::Missing, false},
        {G::Denied, G::NotNeeded, G::NotNeeded, H::NotNeeded, false},
        {G::NotNeeded, G::NotNeeded, G::Denied, H::NotNeeded, false},
        {G::Granted, G::Granted, G::Granted, H::Outdated, false},
        {G::Granted, G::Granted, G::Granted, H::NeedsApproval, false},
        {G::Denied, G::Denied, G::Denied, H::Ready, true},
    };
    for (const Case& c : cases) {
        // Each state's text is streamed so that a failing case names its inputs.
        EXPECT_EQ(permissions_ready(c.a, c.m, c.d, c.helper), c.ready)
            << grant_state_text(c.a) << " " << grant_state_text(c.m) << " " << grant_state_text(c.d) << " "
            << helper_state_text(c.helper);
    }
}

TEST(Platform, Texts) {
    EXPECT_EQ(grant_state_text(GrantState::Granted), "granted");
    EXPECT_EQ(grant_state_text(GrantState::Denied), "denied");
    EXPECT_EQ(grant_state_text(GrantState::NotNeeded), "not-needed");
    EXPECT_EQ(helper_state_text(HelperState::NotNeeded), "not-needed");
    EXPECT_EQ(helper_state_text(HelperState::Missing), "missing");
    EXPECT_EQ(helper_state_text(HelperState::NeedsApproval), "needs-approval");
    EXPECT_EQ(helper_state_text(HelperState::Outdated), "outdated");
    EXPECT_EQ(helper_state_text(HelperState::Ready), "ready");
}

TEST(Platform, KeyboardRecordsKeepOrderAndWriteKinds) {
    // An empty device list gives an empty record list.
    EXPECT_TRUE(keyboard_records({}).empty());
    const std::vector<KeyboardDevice> devices = {
        {"k0", "Laptop", KeyboardKind::BuiltIn}, {"k1", "USB", KeyboardKind::Usb},
        {"k2", "BT", KeyboardKind::Bluetooth},   {"k3", "Odd", KeyboardKind::Other},
        {"all", "All keyboards", KeyboardKind::All},
    };
    // Order is kept, and each kind becomes its lower-case text, with BuiltIn written as built-in.
    EXPECT_EQ(keyboard_records(devices), (std::vector<Keyboard>{{"k0", "Laptop", "built-in"},
                                                                {"k1", "USB", "usb"},
                                                                {"k2", "BT", "bluetooth"},
                                                                {"k3", "Odd", "other"},
                                                                {"all", "All keyboards", "all"}}));
    // keyboard_list gives the same single all-keyboards entry that the status lists.
    EXPECT_EQ(keyboard_records(keyboard_list()), (std::vector<Keyboard>{{"all", "All keyboards", "all"}}));
}

TEST(Platform, HelperIsUnsupported) {
    EXPECT_EQ(helper_unsupported(), KeylockError{KeylockError::Unsupported{"the keyboard helper is macOS only"}});
    EXPECT_EQ(keylock_error_text(helper_unsupported()), "unsupported: the keyboard helper is macOS only");
}

}  // namespace
}  // namespace qk::keylock
