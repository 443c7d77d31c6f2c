// The X window behind a window, for tests that look at what the window manager sees, the
// X class of the tray icon's window, and who has the keyboard focus. Xlib's macros
// (Status, None, ...) clash with the runtime's names, so its header comes last and alone here.

#include <memory>

#include "impl.hpp"

#include <gdk/gdkx.h>

namespace qk::runtime::gtk {

Result<unsigned long> Gtk::x_window(std::string_view label) {
    return impl_->window_call<Result<unsigned long>>(label, [](WindowState& w) {
        GdkWindow* gdk = gtk_widget_get_window(w.window.get());
        return Result<unsigned long>(gdk ? static_cast<unsigned long>(gdk_x11_window_get_xid(gdk)) : 0UL);
    });
}

void name_tray_icon(GtkStatusIcon* icon, const std::string& name) {
    // gtk_status_icon_set_name would do this by hiding the icon's window, destroying it and
    // building it again, and the window it builds counts the configure request still
    // outstanding for the first one: GDK then thaws its updates once too often
    // ("gdk_window_thaw_toplevel_updates: assertion ... failed" on standard error). The
    // class is written on the window that stands instead.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const guint32 xid = gtk_status_icon_get_x11_window_id(icon);
#pragma GCC diagnostic pop
    GdkWindow* window = xid ? gdk_x11_window_lookup_for_display(gdk_display_get_default(), xid) : nullptr;
    if (!window) return;
    // WM_CLASS: the instance name and the class name, each ended by a NUL.
    const std::string value = name + '\0' + name + '\0';
    gdk_property_change(window, gdk_atom_intern_static_string("WM_CLASS"), gdk_atom_intern_static_string("STRING"), 8,
                        GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(value.data()),
                        static_cast<gint>(value.size()));
}

bool holds_input_focus(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk || !gtk_widget_get_mapped(window)) return false;
    GdkDisplay* display = gdk_window_get_display(gdk);
    ::Display* x = gdk_x11_display_get_xdisplay(display);
    const ::Window ours = gdk_x11_window_get_xid(gdk);
    // Asked on GDK's own connection: the answer comes after every request sent on it before.
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    if (focus == PointerRoot) {
        // The keys go to whatever window the pointer is over.
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        GdkWindow* under = pointer ? gdk_device_get_window_at_position(pointer, nullptr, nullptr) : nullptr;
        return under && gdk_window_get_toplevel(under) == gdk;
    }
    // GDK focuses a small window inside its toplevel rather than the toplevel itself. A
    // window that goes away while it is looked at ends the walk: it is no part of ours.
    bool found = false;
    gdk_x11_display_error_trap_push(display);
    for (::Window w = focus; w != None;) {
        if (w == ours) {
            found = true;
            break;
        }
        ::Window root = None, parent = None;
        ::Window* children = nullptr;
        unsigned int count = 0;
        const bool known = XQueryTree(x, w, &root, &parent, &children, &count) != 0;
        const std::unique_ptr<::Window, int (*)(void*)> owned(children, XFree);
        if (!known) break;
        w = parent;
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    return found;
}

}  // namespace qk::runtime::gtk
