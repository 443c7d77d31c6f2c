#pragma once
// What a window is built from and what it reports. Plain records: the program fills a
// WindowBuilder, hands it to App::build_window, and gets handlers called on the
// event-loop thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/geometry.hpp"

namespace qk::runtime {

class Window;  // app.hpp: a cheap handle (application + label)

// Labels as the runtime accepts them: letters, digits, "-", "/", ":" and "_".
bool is_valid_window_label(std::string_view label);

enum class Theme { light, dark };

// Opaque or translucent colour, 8 bits per channel.
struct Colour {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Colour&) const = default;
};

enum class PageLoadKind { started, finished };

struct PageLoadEvent {
    PageLoadKind kind = PageLoadKind::started;
    std::string url;
};

// Everything a window reports after it is built. `kind` says which fields are set.
struct WindowEvent {
    enum class Kind {
        focused,          // `focused` tells gained (true) or lost (false)
        moved,            // `position`
        resized,          // `size` (inner, physical)
        close_requested,  // the close is never prevented: `destroyed` follows
        destroyed,
        theme_changed,    // `theme`
        scale_factor_changed,  // `scale_factor`, `size`
    };
    Kind kind = Kind::focused;
    bool focused = false;
    PhysicalPosition position;
    PhysicalSize size;
    Theme theme = Theme::light;
    double scale_factor = 1.0;
};

using PageLoadHandler = std::function<void(Window, const PageLoadEvent&)>;
using WindowEventHandler = std::function<void(Window, const WindowEvent&)>;

// Every setting the program gives a window. Defaults are the runtime's defaults, so a
// field the program does not mention keeps them (a visible, decorated, resizable,
// focused 800 x 600 window with a shadow).
struct WindowBuilder {
    std::string label;
    // A page of the embedded front-end, e.g. "index.html"; served by the runtime's own
    // origin, never from the network.
    std::string page = "index.html";
    std::string title;
    LogicalSize inner_size{800, 600};
    // Logical top-left corner; ignored when `center` is set. Neither: the system places it.
    std::optional<LogicalPosition> position;
    bool center = false;  // centred on the primary monitor
    bool visible = true;
    bool decorations = true;
    bool transparent = false;  // window and page
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool resizable = true;
    bool maximizable = true;
    bool shadow = true;
    bool focused = true;
    bool visible_on_all_workspaces = false;
    // Background of the window and of the page before it paints; none: the runtime's.
    std::optional<Colour> background_colour;
    // Scripts run before the page's own, in the main frame only.
    std::vector<std::string> initialization_scripts;
    PageLoadHandler on_page_load;
    // May also be attached after the build with Window::on_window_event.
    WindowEventHandler on_window_event;
};

}  // namespace qk::runtime
