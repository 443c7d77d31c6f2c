// A second X client for the lock tests. By default it shows a focused window and prints
// one line per key press ("key a") and mouse click ("button 1"). With "grab MS" it holds
// the keyboard grab instead, as an open menu would, and lets go after MS milliseconds
// (never when MS is 0), printing "grabbed" and "released".

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int hold_grab(Display* display, long ms) {
    while (XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime) !=
           GrabSuccess) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    say("grabbed");
    if (ms == 0) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
    say("released");
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int watch(Display* display) {
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 320, 240, 0,
                                              BlackPixel(display, screen), WhitePixel(display, screen));
    XSelectInput(display, window, KeyPressMask | ButtonPressMask | StructureNotifyMask);
    XMapRaised(display, window);
    for (XEvent event;;) {
        XNextEvent(display, &event);
        if (event.type == MapNotify) break;
    }
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    say("ready");

    for (XEvent event;;) {
        XNextEvent(display, &event);
        if (event.type == KeyPress) {
            const KeySym keysym = XLookupKeysym(&event.xkey, 0);
            const char* name = XKeysymToString(keysym);
            say(std::string("key ") + (name != nullptr ? name : "?"));
        } else if (event.type == ButtonPress) {
            say("button " + std::to_string(event.xbutton.button));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "witness: cannot open the X display\n");
        return 2;
    }
    if (argc == 3 && std::strcmp(argv[1], "grab") == 0) return hold_grab(display, std::atol(argv[2]));
    return watch(display);
}
