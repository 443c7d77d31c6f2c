// The X window behind a window, for tests that look at what the window manager sees.
// Xlib's macros (Status, None, ...) clash with the runtime's names, so its header comes
// last and alone here.

#include "impl.hpp"

#include <gdk/gdkx.h>

namespace qk::runtime::gtk {

Result<unsigned long> Gtk::x_window(std::string_view label) {
    return impl_->window_call<Result<unsigned long>>(label, [](WindowState& w) {
        GdkWindow* gdk = gtk_widget_get_window(w.window.get());
        return Result<unsigned long>(gdk ? static_cast<unsigned long>(gdk_x11_window_get_xid(gdk)) : 0UL);
    });
}

}  // namespace qk::runtime::gtk
