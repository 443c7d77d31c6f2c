/*
 * Gives tests an X11 view of the screen through one connection that is opened on first use and
 * shared by every free function. That view covers pixel capture saved as PNG through gdk-pixbuf, a
 * walk of the window tree with its name, class and role properties, EWMH property reads, and XTEST
 * pointer and key input. It also covers keyboard and pointer grabs, focus changes and a window for
 * the tests themselves. Calls that can fail on windows that vanish swap in an error handler that
 * ignores errors, sync, then restore the old one. ActivationWatch alone uses a second connection,
 * so its event queue holds only root-window traffic.
 */
#include "x_tools.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace qk::test::x {
namespace {

struct DisplayClose {
    void operator()(Display* d) const {
        if (d) XCloseDisplay(d);
    }
};

// A connection of the tests' own; without a display no test can tell anything.
Display* open_display() {
    // XOpenDisplay(nullptr) takes the display from the DISPLAY environment variable.
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "the tests cannot open the X display\n");
        std::abort();
    }
    return d;
}

Display* dpy() {
    // A function-local static is opened once on first call, and the deleter closes it at program
    // exit; every later call returns the same Display.
    static std::unique_ptr<Display, DisplayClose> d(open_display());
    return d.get();
}

struct XFreeDeleter {
    void operator()(void* p) const {
        if (p) XFree(p);
    }
};

struct ImageDeleter {
    void operator()(XImage* i) const {
        if (i) XDestroyImage(i);
    }
};

// A property of `window` as a list of longs (32-bit format items).
std::vector<long> long_property(unsigned long window, const char* name, Atom type) {
    Atom prop = XInternAtom(dpy(), name, False);
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* raw = nullptr;
    std::vector<long> out;
    // Reads at most 1024 32-bit items. Xlib hands format-32 data back as C longs, so the buffer
    // can be read as long even where long is 64 bits. A failed call, a missing property or another
    // format leaves the result empty.
    if (XGetWindowProperty(dpy(), window, prop, 0, 1024, False, type, &actual, &format, &count, &after, &raw) ==
            Success &&
        raw && format == 32) {
        std::unique_ptr<unsigned char, XFreeDeleter> owned(raw);
        auto* values = reinterpret_cast<long*>(raw);
        out.assign(values, values + count);
    } else if (raw) {
        XFree(raw);
    }
    return out;
}

std::vector<std::string> atom_names(const std::vector<long>& atoms) {
    std::vector<std::string> out;
    for (long a : atoms) {
        // Names that cannot be resolved are dropped, so the result can be shorter than the input.
        char* name = XGetAtomName(dpy(), static_cast<Atom>(a));
        if (name) {
            out.emplace_back(name);
            XFree(name);
        }
    }
    return out;
}

}  // namespace

Shot grab_screen() {
    Display* d = dpy();
    Window root = DefaultRootWindow(d);
    XWindowAttributes attrs;
    XGetWindowAttributes(d, root, &attrs);
    std::unique_ptr<XImage, ImageDeleter> img(
        XGetImage(d, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap));
    Shot s;
    if (!img) return s;
    s.width = attrs.width;
    s.height = attrs.height;
    s.pixels.resize(static_cast<std::size_t>(s.width) * s.height);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            // Red is taken from bits 16–23, green from 8–15 and blue from 0–7. For example, p =
            // 0x00FF8040 gives r=255, g=128, b=64.
            unsigned long p = XGetPixel(img.get(), x, y);
            s.pixels[static_cast<std::size_t>(y) * s.width + x] =
                Pixel{static_cast<std::uint8_t>((p >> 16) & 0xff), static_cast<std::uint8_t>((p >> 8) & 0xff),
                      static_cast<std::uint8_t>(p & 0xff)};
        }
    return s;
}

bool save_png(const Shot& shot, const std::filesystem::path& file) {
    // An empty shot (grab_screen failed) is rejected before gdk-pixbuf is asked for a 0-wide
    // image.
    if (shot.width == 0) return false;
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, shot.width, shot.height);
    if (!pb) return false;
    int stride = gdk_pixbuf_get_rowstride(pb);
    guchar* data = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x) {
            Pixel p = shot.at(x, y);
            // Rows are addressed by the pixbuf's rowstride, which may be padded beyond width*3,
            // not by width*3 itself.
            guchar* o = data + y * stride + x * 3;
            o[0] = p.r;
            o[1] = p.g;
            o[2] = p.b;
        }
    std::filesystem::create_directories(file.parent_path());
    gboolean ok = gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
    return ok;
}

std::optional<Geometry> geometry(unsigned long window) {
    Display* d = dpy();
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, window, &attrs)) return std::nullopt;
    int x = 0, y = 0;
    Window child;
    // Translating the window's (0,0) into root coordinates gives the top-left of its own area even
    // when a window manager has reparented it into a frame.
    XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return Geometry{x, y, attrs.width, attrs.height};
}

namespace {

std::string text_property(unsigned long window, const char* name) {
    Atom prop = XInternAtom(dpy(), name, False);
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* raw = nullptr;
    std::string out;
    // AnyPropertyType accepts both STRING and UTF8_STRING titles. Only 8-bit data is copied, up to
    // 4096 bytes; any other format gives an empty string but is still freed.
    if (XGetWindowProperty(dpy(), window, prop, 0, 1024, False, AnyPropertyType, &actual, &format, &count, &after,
                           &raw) == Success &&
        raw) {
        if (format == 8) out.assign(reinterpret_cast<char*>(raw), count);
        XFree(raw);
    }
    return out;
}

void walk(unsigned long window, std::vector<Found>& out) {
    Display* d = dpy();
    Window root, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    // Pre-order, depth-first: each child is recorded before its own children are walked.
    if (!XQueryTree(d, window, &root, &parent, &children, &count)) return;
    std::unique_ptr<Window, XFreeDeleter> owned(children);
    for (unsigned int i = 0; i < count; ++i) {
        Found f;
        f.id = children[i];
        XWindowAttributes attrs;
        // A child that vanished between XQueryTree and this call is skipped together with its
        // subtree.
        if (!XGetWindowAttributes(d, children[i], &attrs)) continue;
        f.viewable = attrs.map_state == IsViewable;
        f.override_redirect = attrs.override_redirect;
        f.name = text_property(children[i], "WM_NAME");
        f.role = text_property(children[i], "WM_WINDOW_ROLE");
        XClassHint hint{};
        if (XGetClassHint(d, children[i], &hint)) {
            if (hint.res_name) f.class_name = hint.res_name;
            // XGetClassHint allocates both strings; both are freed even though only res_name is
            // kept.
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        out.push_back(f);
        walk(children[i], out);
    }
}

}  // namespace

std::vector<Found> all_windows() {
    // Windows come and go while the tree is read: their errors are not the test's.
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    std::vector<Found> out;
    walk(DefaultRootWindow(dpy()), out);
    // The sync must come before the old handler is restored. Otherwise errors from requests still
    // in flight would reach the previous handler.
    XSync(dpy(), False);
    XSetErrorHandler(previous);
    return out;
}

std::vector<unsigned long> viewable_named(const std::string& name) {
    std::vector<unsigned long> out;
    for (const Found& f : all_windows())
        if (f.viewable && f.name == name) out.push_back(f.id);
    return out;
}

std::vector<std::string> wm_state(unsigned long window) {
    return atom_names(long_property(window, "_NET_WM_STATE", XA_ATOM));
}

std::optional<std::vector<long>> frame_extents(unsigned long window) {
    auto v = long_property(window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    if (v.size() != 4) return std::nullopt;
    return v;
}

std::optional<unsigned long> desktop(unsigned long window) {
    auto v = long_property(window, "_NET_WM_DESKTOP", XA_CARDINAL);
    if (v.empty()) return std::nullopt;
    // A CARDINAL 0xFFFFFFFF (every desktop) arrives as long -1 on 64-bit builds. Casting gives
    // 0xFFFFFFFFFFFFFFFF, and the mask brings it back to 0xFFFFFFFF.
    return static_cast<unsigned long>(v[0]) & 0xFFFFFFFFUL;
}

std::vector<std::string> allowed_actions(unsigned long window) {
    return atom_names(long_property(window, "_NET_WM_ALLOWED_ACTIONS", XA_ATOM));
}

void request_close(unsigned long window) {
    Display* d = dpy();
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    // data.l[0] names the protocol and data.l[1] is its timestamp. Sending with no event mask
    // delivers the message to the client that created the window.
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &e);
    XSync(d, False);
}

unsigned long focused_window() {
    auto v = long_property(DefaultRootWindow(dpy()), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    // Zero means the window manager has not published an active window.
    return v.empty() ? 0 : static_cast<unsigned long>(v[0]);
}

unsigned long input_focus() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy(), &focus, &revert);
    return focus;
}

unsigned long map_window(int x, int y, int width, int height) {
    Display* d = dpy();
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                         static_cast<unsigned>(height), 0, 0, 0x808080);
    XStoreName(d, w, "another program");
    XSelectInput(d, w, ExposureMask);
    XMapWindow(d, w);
    XFlush(d);
    // The server asks the window to paint itself once it is viewable, its frame and all.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    XEvent e;
    while (!XCheckTypedWindowEvent(d, w, Expose, &e)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // On timeout the window is destroyed here, so the caller holds no window when 0 is
            // returned.
            destroy_window(w);
            return 0;
        }
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        // poll only sleeps until the connection has data or time runs out; events that are not
        // Expose just send the loop round again.
        poll(&p, 1, static_cast<int>(left.count()));
    }
    return w;
}

void destroy_window(unsigned long window) {
    XDestroyWindow(dpy(), window);
    XSync(dpy(), False);
}

void set_focus(unsigned long window) {
    // A window that cannot take the focus is an error of the request, not the tests' end:
    // the caller sees the focus where it was.
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // RevertToParent makes the focus go to the parent if this window later becomes unviewable.
    XSetInputFocus(dpy(), window, RevertToParent, CurrentTime);
    // Syncing before the handler is restored makes any error, such as BadMatch for an unviewable
    // window, reach the ignoring handler.
    XSync(dpy(), False);
    XSetErrorHandler(previous);
}

bool grab_keyboard() {
    Display* d = dpy();
    // owner_events False sends every key to the root on this connection. Async modes keep the
    // server from freezing other clients' input.
    const int status = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XSync(d, False);
    return status == GrabSuccess;
}

void ungrab_keyboard() {
    XUngrabKeyboard(dpy(), CurrentTime);
    XSync(dpy(), False);
}

bool grab_pointer() {
    Display* d = dpy();
    const int status = XGrabPointer(d, DefaultRootWindow(d), False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync,
                                    GrabModeAsync, None, None, CurrentTime);
    XSync(d, False);
    return status == GrabSuccess;
}

void ungrab_pointer() {
    XUngrabPointer(dpy(), CurrentTime);
    XSync(dpy(), False);
}

void move_pointer(int x, int y) {
    // Screen -1 means the screen the pointer is on now.
    XTestFakeMotionEvent(dpy(), -1, x, y, CurrentTime);
    XSync(dpy(), False);
}

void press(int button) {
    XTestFakeButtonEvent(dpy(), static_cast<unsigned>(button), True, CurrentTime);
    // Each XTEST call is synced so the server has processed it before the next step of a test.
    XSync(dpy(), False);
}

void release(int button) {
    XTestFakeButtonEvent(dpy(), static_cast<unsigned>(button), False, CurrentTime);
    XSync(dpy(), False);
}

void click(int x, int y, int button) {
    move_pointer(x, y);
    press(button);
    release(button);
}

void key(const char* keysym) {
    Display* d = dpy();
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym));
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
}

unsigned long server_time() {
    // A property change is stamped with the server's time: one of a window of the tests' own.
    Display* d = dpy();
    // A static lambda creates the stamp window once: 1×1, InputOnly and off-screen, selecting only
    // property changes.
    static const Window stamp = [d] {
        XSetWindowAttributes attrs{};
        attrs.event_mask = PropertyChangeMask;
        return XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                             CWEventMask, &attrs);
    }();
    const Atom name = XInternAtom(d, "QK_TEST_STAMP", False);
    // Appending zero bytes still counts as a change. The server then sends a PropertyNotify
    // carrying its current time.
    XChangeProperty(d, stamp, name, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent e;
    // Blocks until that PropertyNotify arrives; other events for the window stay queued.
    XWindowEvent(d, stamp, PropertyChangeMask, &e);
    return e.xproperty.time;
}

ActivationWatch::ActivationWatch() {
    Display* d = open_display();
    // A client's request goes to the root window for every client that selects either
    // structure mask there; the window manager holds the redirecting one.
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    // Syncing puts the selection into effect before the constructor returns, so requests sent
    // after construction are seen.
    XSync(d, False);
    // Stored as void* so the header needs no Xlib include.
    display_ = d;
}

ActivationWatch::~ActivationWatch() { XCloseDisplay(static_cast<Display*>(display_)); }

std::vector<unsigned long> ActivationWatch::times_for(unsigned long window) {
    auto* d = static_cast<Display*>(display_);
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    // The round trip pulls in everything the server sent this connection before replying; XPending
    // then drains the queue without blocking.
    XSync(d, False);
    while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == ClientMessage && e.xclient.message_type == active && e.xclient.format == 32)
            seen_.emplace_back(e.xclient.window, static_cast<unsigned long>(e.xclient.data.l[1]) & 0xFFFFFFFFUL);
    }
    std::vector<unsigned long> out;
    for (const auto& [w, time] : seen_)
        if (w == window) out.push_back(time);
    return out;
}

bool near(Pixel a, Pixel b, int tolerance) {
    // uint8_t fields promote to int, so differences are signed. For example, 200 against 192
    // differs by 8 and passes the default tolerance.
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

}  // namespace qk::test::x
