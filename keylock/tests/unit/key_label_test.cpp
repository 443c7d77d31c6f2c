#include <gtest/gtest.h>

#include "keylock/hook.h"

namespace qk::keylock {
namespace {

TEST(KeyLabel, LettersAndDigitsAreThemselves) {
    for (std::uint32_t vk = 'A'; vk <= 'Z'; ++vk) EXPECT_EQ(key_label(vk), std::string(1, char(vk)));
    for (std::uint32_t vk = '0'; vk <= '9'; ++vk) EXPECT_EQ(key_label(vk), std::string(1, char(vk)));
}

TEST(KeyLabel, NamedKeysAndEverythingElse) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x08, "\u232B"},  // Backspace
        {0x09, "Tab"},
        {0x0D, "\u23CE"},  // Enter
        {0x1B, "Esc"},
        {0x20, "space"},
        // Neighbours of the ranges and the keys that must stay anonymous.
        {0x2F, "\u00B7"}, {0x3A, "\u00B7"}, {0x40, "\u00B7"}, {0x5B, "\u00B7"},
        {0x61, "\u00B7"},  // keypad 1, not a lower-case letter
        {0x60, "\u00B7"}, {0x69, "\u00B7"},  // keypad 0 and 9
        {0x70, "\u00B7"}, {0x79, "\u00B7"},  // F1, F10
        {0x25, "\u00B7"}, {0x28, "\u00B7"},  // arrows
        {0xBA, "\u00B7"}, {0xDE, "\u00B7"},  // punctuation
        {0x00, "\u00B7"}, {0xFF, "\u00B7"}, {0xFFFFFFFF, "\u00B7"},
    };
    for (const auto& [vk, label] : cases) EXPECT_EQ(key_label(vk), label) << "vk " << vk;
}

}  // namespace
}  // namespace qk::keylock
