/*
 * Gives the label a key report shows for a virtual-key code: letters and digits appear as
 * themselves, five named keys get a label each, and anything else gets one shared fallback.
 */
#include "keylock/hook.h"
#include "keylock/virtual_keys.h"

namespace qk::keylock {

std::string key_label(std::uint32_t vk_code) {
    // Letter and digit codes are their own ASCII characters.
    if ((vk_code >= 'A' && vk_code <= 'Z') || (vk_code >= '0' && vk_code <= '9')) {
        return std::string(1, static_cast<char>(vk_code));
    }
    switch (vk_code) {
        case VK_BACK: return "\u232B";
        case VK_TAB: return "Tab";
        case VK_RETURN: return "\u23CE";
        case VK_ESCAPE: return "Esc";
        case VK_SPACE: return "space";
        default: return "\u00B7";
    }
}

}  // namespace qk::keylock
