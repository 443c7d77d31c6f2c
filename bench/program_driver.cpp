/*
 * Starts the program under test for the benchmarks, finds its windows and web processes, reads
 * their memory and plays a user at the keyboard and mouse. Process runs a child through
 * posix_spawn with stdin and stdout on /dev/null and stderr in a file of the caller's choice.
 * start_in_tray uses it to seed settings into fresh per-user folders and start the program, then
 * waits for its tray icon and its first web process. The desktop queries walk the X window tree
 * through one Display opened on first use and shared by every function here, and wait_for polls
 * them every 50 ms. Clicks and key presses go through XTest and are flushed with XSync, so a later
 * query sees their effect.
 */
#include "program_driver.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

// The benchmark's own environment, copied into each child's.
extern char** environ;

namespace qk::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- processes -------------------------------------------------------------------------------

Process::Process(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& err) {
    // The child gets every variable of the benchmark, followed by the extra entries of env.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp, args;
    // envp and args point into env_text and argv, which outlive the posix_spawn call below.
    for (auto& v : env_text) envp.push_back(v.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Truncated at each start, so the file holds only this run's messages.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn does not search PATH: args[0] must be a path. When it fails, pid_ is -1 and
    // running() reports false.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

// Wipes home, marks the welcome as done and seeds the settings with the web_storage tool. Only
// then does it start the program with --autostart and XDG_CONFIG_HOME and XDG_DATA_HOME inside
// home, so no earlier run's state reaches it.
std::unique_ptr<Process> start_at_login(const std::string& program, const std::string& web_storage,
                                        const fs::path& home, const std::string& settings) {
    fs::remove_all(home);
    fs::create_directories(home / "config" / "app.quellkey.desktop");
    std::ofstream(home / "config" / "app.quellkey.desktop" / "welcomed-v1") << "1";
    {
        // Writes the settings JSON under the key quellkey.settings.v1 into the program's data
        // folder. It must have ended before the program starts and reads that folder.
        Process seed({web_storage, (home / "data" / "app.quellkey.desktop").string(), "quellkey.settings.v1", settings}, {},
                     home / "seed.err");
        while (seed.running()) std::this_thread::sleep_for(50ms);
    }
    // A non-empty QK_BENCH_PROGRAM replaces the program's path. The arguments and folders stay the
    // same.
    const char* instead = std::getenv("QK_BENCH_PROGRAM");
    return std::make_unique<Process>(
        std::vector<std::string>{instead && *instead ? instead : program, "--autostart"},
        std::vector<std::string>{"XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_DATA_HOME=" + (home / "data").string()},
        home / "program.err");
}

// On failure, t.failure says what did not show. t.program still holds the started process, so the
// caller can stop it.
InTray start_in_tray(const std::string& program, const std::string& web_storage, const fs::path& home,
                     const std::string& settings) {
    InTray t;
    t.program = start_at_login(program, web_storage, home, settings);
    std::optional<Found> icon;
    if (!wait_for([&] { return (icon = tray_icon()).has_value(); })) {
        t.failure = "the tray icon did not show";
        return t;
    }
    t.icon = *icon;
    if (!wait_for([&] { return !web_processes(t.program->pid()).empty(); })) {
        t.failure = "the program started no web process";
        return t;
    }
    // A fixed 15 s pause after the first web process appears, before the caller starts driving the
    // program.
    std::this_thread::sleep_for(15s);
    return t;
}

// waitpid with WNOHANG returns 0 while the child lives. Any other result means it has ended and
// been reaped, or cannot be waited on.
bool Process::running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;  // ended and reaped: its number may name another process now
    return false;
}

// Sends SIGTERM, then polls up to 100 times 50 ms apart (5 s), then sends SIGKILL and waits
// without a limit.
void Process::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> all{root};
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(all[i]) + "/task", ec)) {
            std::ifstream in(task.path() / "children");
            pid_t child;
            while (in >> child) all.push_back(child);
        }
    }
    return all;
}

// The kernel keeps at most 15 characters of a name in comm. Empty when the process has gone.
std::string process_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The first match in process_tree's order, so the root is checked first.
std::optional<pid_t> process_named(pid_t root, const std::string& name) {
    for (pid_t p : process_tree(root))
        if (process_name(p) == name) return p;
    return std::nullopt;
}

// Sums smaps_rollup's kB figures as MiB. uss_mb is Private_Clean plus Private_Dirty. read is set
// only once a Pss line is seen, so a process that has gone gives read false and zeros.
Memory memory_of_process(pid_t pid) {
    Memory m;
    // After the address-range line come lines of the form "Pss:  1234 kB".
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        double kb = 0;
        // The header line's second field is the permissions, not a number, so that line is skipped
        // here.
        if (!(fields >> key >> kb)) continue;
        if (key == "Pss:") {
            m.pss_mb += kb / 1024;
            m.read = true;
        } else if (key == "Pss_Anon:" || key == "Pss_Shmem:") m.own_pss_mb += kb / 1024;
        else if (key == "Private_Clean:" || key == "Private_Dirty:") m.uss_mb += kb / 1024;
        else if (key == "Anonymous:") m.anon_mb += kb / 1024;
    }
    return m;
}

// Sums over the whole process tree. read follows the root alone.
Memory memory_of(pid_t root) {
    Memory sum;
    for (pid_t p : process_tree(root)) {
        const Memory m = memory_of_process(p);
        if (p == root) sum.read = m.read;  // a child may end between its listing and its reading
        sum.pss_mb += m.pss_mb;
        sum.uss_mb += m.uss_mb;
        sum.own_pss_mb += m.own_pss_mb;
        sum.anon_mb += m.anon_mb;
    }
    return sum;
}

// ---- the desktop -----------------------------------------------------------------------------

Display* display() {
    // Opened once on the first call. The benchmark exits when there is no display to drive.
    static Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "bench: cannot open the display\n");
        std::exit(1);
    }
    return d;
}

namespace {

// Islands are 80 or 96 logical pixels high (at most 1.3 times that with the largest scale);
// the panel is never below 200.
constexpr int kTallestIsland = 130;

// Leaves X errors unreported while it lives: a window may go between its listing and a
// question about it.
class IgnoreXErrors {
public:
    // The destructor calls XSync before it restores the old handler. Errors from requests still
    // queued then arrive while they are still ignored.
    IgnoreXErrors() : previous_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
    ~IgnoreXErrors() {
        XSync(display(), False);
        XSetErrorHandler(previous_);
    }
    IgnoreXErrors(const IgnoreXErrors&) = delete;
    IgnoreXErrors& operator=(const IgnoreXErrors&) = delete;

private:
    XErrorHandler previous_;
};

struct ImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using Image = std::unique_ptr<XImage, ImageDeleter>;

// What the window holds in that rectangle (its own pixels, composited or not); none once the
// window has gone or the rectangle no longer fits it.
Image window_image(Window w, int x, int y, unsigned width, unsigned height) {
    // XGetImage returns null on an error such as a rectangle outside the window. The silenced
    // handler turns that into an empty Image.
    IgnoreXErrors quiet;
    return Image(XGetImage(display(), w, x, y, width, height, AllPlanes, ZPixmap));
}

// The start of a process in clock ticks since boot (field 22 of /proc/PID/stat).
unsigned long long start_time(pid_t pid) {
    // Parsing starts after the last ')', since the name in field 2 may hold spaces or parentheses.
    // The loop skips fields 3 to 21, then field 22 is read. Returns 0 when the file cannot be
    // read.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i < 22 && fields >> field; ++i) {
    }
    unsigned long long ticks = 0;
    fields >> ticks;
    return ticks;
}

// The panel's "Lock keyboard" button: the lowest band of rows that each hold a run of the
// button's colour a third of the panel wide (the switches that share the colour are far
// narrower). Its centre, in the panel's own coordinates.
std::optional<std::pair<int, int>> lock_button_in(const Found& panel) {
    XWindowAttributes attrs;
    {
        IgnoreXErrors quiet;
        if (!XGetWindowAttributes(display(), panel.id, &attrs)) return std::nullopt;
    }
    const Image image = window_image(panel.id, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height));
    if (!image) return std::nullopt;
    // The button's colour as ranges on the low 24 bits: red 140–225, green 50–125, blue at most
    // 85, and red at least 60 above green.
    const auto seal = [](unsigned long p) {
        const int r = static_cast<int>((p >> 16) & 0xff), g = static_cast<int>((p >> 8) & 0xff), b = static_cast<int>(p & 0xff);
        return r >= 140 && r <= 225 && g >= 50 && g <= 125 && b <= 85 && r - g >= 60;
    };
    std::optional<int> bottom, top, centre;
    // Scans rows from the bottom up. The band is the first row whose longest matching run is at
    // least a third of the width, up to the next row that has no such run.
    for (int y = attrs.height - 1; y >= 0; --y) {
        int best = 0, best_end = 0, run = 0;
        for (int x = 0; x < attrs.width; ++x) {
            run = seal(XGetPixel(image.get(), x, y)) ? run + 1 : 0;
            if (run > best) {
                best = run;
                best_end = x;
            }
        }
        if (best >= attrs.width / 3) {
            if (!bottom) bottom = y;
            top = y;
            // Taken from the band's top row. Example: a run 200 long ending at x = 309 gives a
            // centre at 209.
            centre = best_end - best / 2;
        } else if (bottom) {
            break;
        }
    }
    // A band fewer than 10 rows tall is taken for something other than the button.
    if (!bottom || !top || !centre || *bottom - *top < 10) return std::nullopt;
    return std::pair{*centre, (*top + *bottom) / 2};
}

std::string text_property(Window w, Atom property) {
    XTextProperty text{};
    std::string out;
    if (XGetTextProperty(display(), w, &text, property) && text.value) {
        out.assign(reinterpret_cast<char*>(text.value), text.nitems);
        XFree(text.value);
    }
    return out;
}

// Depth first, each window before its children. x and y are translated to root coordinates.
// class_name holds the class hint's res_name. A window that fails XGetWindowAttributes is skipped,
// along with its subtree.
void walk(Window parent, std::vector<Found>& out) {
    Window root, up;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display(), parent, &root, &up, &children, &count)) return;
    static const Atom role = XInternAtom(display(), "WM_WINDOW_ROLE", False);
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(display(), children[i], &attrs)) continue;
        Found f;
        f.id = children[i];
        f.viewable = attrs.map_state == IsViewable;
        f.override_redirect = attrs.override_redirect;
        f.name = text_property(children[i], XA_WM_NAME);
        f.role = text_property(children[i], role);
        XClassHint hint{};
        if (XGetClassHint(display(), children[i], &hint)) {
            if (hint.res_name) f.class_name = hint.res_name;
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        Window child;
        XTranslateCoordinates(display(), children[i], DefaultRootWindow(display()), 0, 0, &f.x, &f.y, &child);
        f.width = attrs.width;
        f.height = attrs.height;
        out.push_back(f);
        walk(children[i], out);
    }
    if (children) XFree(children);
}

}  // namespace

std::vector<Found> all_windows() {
    // The same silencing as IgnoreXErrors: windows may go while the tree is walked. The XSync
    // before the restore makes sure late errors are ignored too.
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    std::vector<Found> out;
    walk(DefaultRootWindow(display()), out);
    XSync(display(), False);
    XSetErrorHandler(previous);
    return out;
}

std::optional<Found> first_window(const std::function<bool(const Found&)>& match) {
    for (const Found& f : all_windows())
        if (match(f)) return f;
    return std::nullopt;
}

// Counts viewable, managed windows with exactly this title, leaving out windows whose class is
// app.quellkey.desktop, which tray_icon matches.
std::size_t program_windows_titled(const std::string& title) {
    std::size_t n = 0;
    for (const Found& f : all_windows())
        if (f.viewable && !f.override_redirect && f.name == title && f.class_name != "app.quellkey.desktop") ++n;
    return n;
}

std::optional<Found> tray_icon() {
    // width > 1 leaves out windows of that class only 1 pixel wide.
    return first_window([](const Found& f) { return f.viewable && f.class_name == "app.quellkey.desktop" && f.width > 1; });
}

bool keyboard_taken() {
    // A grab fails with AlreadyGrabbed while another client holds the keyboard. A grab that
    // succeeds is released at once. Any other status counts as not taken.
    const int status = XGrabKeyboard(display(), DefaultRootWindow(display()), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (status == GrabSuccess) XUngrabKeyboard(display(), CurrentTime);
    XSync(display(), False);
    return status == AlreadyGrabbed;
}

std::optional<Found> shown_panel() {
    return first_window([](const Found& f) {
        // Panel and islands share the title Quellkey and differ only by height against
        // kTallestIsland.
        return f.viewable && !f.override_redirect && f.name == "Quellkey" && f.class_name != "app.quellkey.desktop" &&
               f.height > kTallestIsland;
    });
}

std::vector<Found> shown_islands() {
    std::vector<Found> islands;
    for (const Found& f : all_windows())
        if (f.viewable && !f.override_redirect && f.name == "Quellkey" && f.class_name != "app.quellkey.desktop" &&
            f.height <= kTallestIsland)
            islands.push_back(f);
    return islands;
}

// Looks at the middle row only. A 32-bit window counts as painted when any alpha byte is non-zero,
// any other window when any pixel is not black.
bool window_painted(const Found& window) {
    XWindowAttributes attrs;
    bool found = false;
    {
        IgnoreXErrors quiet;
        found = XGetWindowAttributes(display(), window.id, &attrs) != 0;
    }
    if (!found || attrs.width <= 0 || attrs.height <= 0) return false;
    const Image row = window_image(window.id, 0, attrs.height / 2, static_cast<unsigned>(attrs.width), 1);
    if (!row) return false;
    for (int x = 0; x < attrs.width; ++x) {
        const unsigned long p = XGetPixel(row.get(), x, 0);
        if (attrs.depth == 32 ? (p >> 24) != 0 : (p & 0xffffff) != 0) return true;
    }
    return false;
}

// "WebKitWebProces" is the comm name cut to 15 characters. Sorted by start time, then pid, so the
// oldest web process comes first.
std::vector<pid_t> web_processes(pid_t program) {
    std::vector<std::pair<unsigned long long, pid_t>> started;
    for (pid_t p : process_tree(program))
        if (process_name(p) == "WebKitWebProces") started.emplace_back(start_time(p), p);
    std::sort(started.begin(), started.end());
    std::vector<pid_t> out;
    for (const auto& [at, p] : started) out.push_back(p);
    return out;
}

// done is tried before the deadline is checked, so a condition that already holds returns true at
// once, whatever the limit.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// ---- a person --------------------------------------------------------------------------------

void click(int x, int y, unsigned int button) {
    // Screen -1 moves the pointer on the current screen, in root coordinates. The XSync sends the
    // events before the caller looks for their effect.
    XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display(), button, True, CurrentTime);
    XTestFakeButtonEvent(display(), button, False, CurrentTime);
    XSync(display(), False);
}

// Presses the held keys in order and releases them in reverse. Example: keys({"Control_L",
// "Alt_L"}, "u") gives Ctrl+Alt+U.
void keys(const std::vector<const char*>& held, const char* key) {
    auto code = [](const char* name) { return XKeysymToKeycode(display(), XStringToKeysym(name)); };
    for (const char* h : held) XTestFakeKeyEvent(display(), code(h), True, CurrentTime);
    XTestFakeKeyEvent(display(), code(key), True, CurrentTime);
    XTestFakeKeyEvent(display(), code(key), False, CurrentTime);
    for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(display(), code(*it), False, CurrentTime);
    XSync(display(), False);
}

bool choose_first_tray_entry(const Found& icon) {
    // Button 3 on the icon's centre opens its menu. The menu is the override-redirect window with
    // role tray-menu, and the click 16 px below its top, at its middle, hits the first entry.
    click(icon.x + icon.width / 2, icon.y + icon.height / 2, 3);
    std::optional<Found> menu;
    if (!wait_for([&] {
            return (menu = first_window([](const Found& f) { return f.viewable && f.override_redirect && f.role == "tray-menu"; }))
                .has_value();
        }, 5s))
        return false;
    // The menu lays its entries out once it shows; a click before that would miss them.
    std::this_thread::sleep_for(300ms);
    click(menu->x + menu->width / 2, menu->y + 16, 1);
    return true;
}

std::string lock_from_panel(const Found& icon) {
    // Button 1 on the icon's centre opens the panel.
    click(icon.x + icon.width / 2, icon.y + icon.height / 2, 1);
    std::optional<Found> panel;
    if (!wait_for([&] { return (panel = shown_panel()).has_value(); }, 10s)) return "a click on the tray icon did not open the panel";
    // The page may still be building, and the panel grows in as it opens: the button is
    // clicked once it stands at the same place in two looks in a row.
    std::optional<std::pair<int, int>> last, now;
    const bool steady = wait_for([&] {
        // Each look moves the previous result into last. The panel is looked up again each time,
        // since it may move or grow between looks.
        last = std::exchange(now, std::nullopt);
        if (auto shown = shown_panel()) {
            panel = shown;
            now = lock_button_in(*panel);
        }
        return now && last && *now == *last;
    }, 10s);
    if (!steady) return "the panel showed no \"Lock keyboard\" button";
    // The button's centre is in the panel's coordinates, so the panel's root position is added.
    click(panel->x + now->first, panel->y + now->second, 1);
    return {};
}

}  // namespace qk::bench
