#pragma once
// The tray icon: registered once by id, found again by id, changed later (image,
// tooltip) and asked for its rectangle.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/image.hpp"
#include "runtime/geometry.hpp"

namespace qk::runtime {

class App;

using Image = base::Image;

// A menu entry: a plain text item, or a separator (id and text unused).
struct MenuEntry {
    enum class Kind { item, separator };
    Kind kind = Kind::item;
    std::string id;
    std::string text;
};

inline MenuEntry menu_item(std::string id, std::string text) {
    return MenuEntry{MenuEntry::Kind::item, std::move(id), std::move(text)};
}
inline MenuEntry menu_separator() { return MenuEntry{MenuEntry::Kind::separator, {}, {}}; }

struct MenuEvent {
    std::string id;  // the chosen entry's id
};

enum class MouseButton { left, right, middle };
enum class MouseButtonState { up, down };

struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    Kind kind = Kind::click;
    MouseButton button = MouseButton::left;         // click and double click only
    MouseButtonState button_state = MouseButtonState::up;  // click only
    std::string id;                                 // the icon's id
    PhysicalPositionF position;                     // the pointer
    Rect rect;                                      // the icon on screen
};

using MenuEventHandler = std::function<void(App, const MenuEvent&)>;
using TrayEventHandler = std::function<void(App, const TrayIconEvent&)>;

struct TrayBuilder {
    std::string id;
    Image icon;
    bool icon_as_template = false;  // shown in its own colours
    std::string tooltip;
    std::vector<MenuEntry> menu;
    // Runtime default: the left button opens the menu too. The right button's release
    // always opens it.
    bool show_menu_on_left_click = true;
    MenuEventHandler on_menu_event;
    TrayEventHandler on_tray_event;
};

}  // namespace qk::runtime
