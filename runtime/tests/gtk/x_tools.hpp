#pragma once
// What a person at the screen sees and does, for the tests of the real runtime: the
// screen's pixels, the window manager's view of a window, and pointer input through the
// XTEST extension. Each call uses the test thread's own X connection (never GTK's).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qk::test::x {

struct Pixel {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Pixel&) const = default;
};

struct Shot {
    int width = 0, height = 0;
    std::vector<Pixel> pixels;  // row by row
    Pixel at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// The screen as shown (after compositing).
Shot grab_screen();
// Writes a PNG; false on failure.
bool save_png(const Shot& shot, const std::filesystem::path& file);

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;  // the window's own area, root coordinates
};
std::optional<Geometry> geometry(unsigned long window);

// A window anywhere in the tree (a window manager reparents clients into frames).
struct Found {
    unsigned long id = 0;
    std::string name;        // WM_NAME
    std::string class_name;  // WM_CLASS, its first part (res_name)
    std::string role;        // WM_WINDOW_ROLE
    bool viewable = false;
    bool override_redirect = false;
};
// Every window of the screen, depth first.
std::vector<Found> all_windows();
// The viewable windows whose WM_NAME is `name`.
std::vector<unsigned long> viewable_named(const std::string& name);
// The names of the atoms in the window's _NET_WM_STATE.
std::vector<std::string> wm_state(unsigned long window);
// _NET_FRAME_EXTENTS (left, right, top, bottom); none when the window manager set none.
std::optional<std::vector<long>> frame_extents(unsigned long window);
// _NET_WM_DESKTOP: the window's workspace, 0xFFFFFFFF for every one; none when unset.
std::optional<unsigned long> desktop(unsigned long window);
// Whether the window manager offers maximising for the window (_NET_WM_ALLOWED_ACTIONS).
std::vector<std::string> allowed_actions(unsigned long window);
// Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW).
void request_close(unsigned long window);
// The window that holds the keyboard focus.
unsigned long focused_window();
// The window the X server gives the keys to (the focus itself, not the window manager's
// word for it).
unsigned long input_focus();

// A plain window of the tests' own connection, so another program's to the runtime, once
// the window manager has put it on screen; 0 when that did not happen in time.
unsigned long map_window(int x, int y, int width, int height);
void destroy_window(unsigned long window);
// Gives the keyboard focus to the window, as a window manager does for a click on it.
void set_focus(unsigned long window);

// Takes the keyboard as a keyboard lock does, on the tests' own connection: every key
// then goes to nobody else. False when another client holds it already.
bool grab_keyboard();
void ungrab_keyboard();
// The same for the pointer: false while another client holds it.
bool grab_pointer();
void ungrab_pointer();

void move_pointer(int x, int y);
void press(int button);
void release(int button);
void click(int x, int y, int button);
// Presses and releases the key of a keysym named as X names it ("Down", "Return", "Escape").
void key(const char* keysym);

// The X server's time now, as it stamps events.
unsigned long server_time();

// The requests to activate a window (_NET_ACTIVE_WINDOW) that clients send the window
// manager from the watch's start on, read on a connection of the watch's own.
class ActivationWatch {
public:
    ActivationWatch();
    ~ActivationWatch();
    ActivationWatch(const ActivationWatch&) = delete;
    ActivationWatch& operator=(const ActivationWatch&) = delete;
    // The event times of the requests for `window` that have arrived so far, oldest first.
    std::vector<unsigned long> times_for(unsigned long window);

private:
    void* display_ = nullptr;
    std::vector<std::pair<unsigned long, unsigned long>> seen_;  // (window, time)
};

// Colour closeness, for anti-aliased edges and compositing rounding.
bool near(Pixel a, Pixel b, int tolerance = 8);

}  // namespace qk::test::x
