#pragma once
// Owning handles for the GLib, GTK and WebKit objects that outlive one function: a
// unique_ptr with the matching release call. Locals use g_autoptr / g_autofree.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace qk::runtime::gtk {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
// A reference to a GObject (taken with g_object_ref / g_object_ref_sink or returned
// owned by a *_new call).
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

template <class T>
GObjectPtr<T> adopt(T* owned) {
    return GObjectPtr<T>(owned);
}
// Takes a reference of our own, sinking a floating one (widgets, menus).
template <class T>
GObjectPtr<T> retain(T* object) {
    return GObjectPtr<T>(static_cast<T*>(g_object_ref_sink(object)));
}

// A widget of our own that no container holds: destroyed, then our reference released.
struct WidgetDestroy {
    void operator()(GtkWidget* w) const {
        if (!w) return;
        gtk_widget_destroy(w);
        g_object_unref(w);
    }
};
using OwnedWidgetPtr = std::unique_ptr<GtkWidget, WidgetDestroy>;

// A source attached to a main context: taken off it (a no-op once it has run out), then
// our reference released.
struct SourceDestroy {
    void operator()(GSource* s) const {
        if (!s) return;
        g_source_destroy(s);
        g_source_unref(s);
    }
};
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;

struct GBytesUnref {
    void operator()(GBytes* b) const {
        if (b) g_bytes_unref(b);
    }
};
using BytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct MainLoopUnref {
    void operator()(GMainLoop* l) const {
        if (l) g_main_loop_unref(l);
    }
};
using MainLoopPtr = std::unique_ptr<GMainLoop, MainLoopUnref>;

struct UserScriptUnref {
    void operator()(WebKitUserScript* s) const {
        if (s) webkit_user_script_unref(s);
    }
};
using UserScriptPtr = std::unique_ptr<WebKitUserScript, UserScriptUnref>;

struct SoupHeadersUnref {
    void operator()(SoupMessageHeaders* h) const {
        if (h) soup_message_headers_unref(h);
    }
};
using SoupHeadersPtr = std::unique_ptr<SoupMessageHeaders, SoupHeadersUnref>;

}  // namespace qk::runtime::gtk
