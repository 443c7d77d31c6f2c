// Start-up to the panel: from starting Quellkey (a later start, with the tour done and its
// web data warm) until the panel window is on screen with its page loaded, side by side
// with the reference: a minimal WebKitGTK window of ours loading the same built panel
// page from the embedded table and shown once it has loaded (reference_window.cpp, built as qk_reference_window).
//   BM_StartToPanel   manual time: the program's; counters: program_ms, reference_ms and
//                     ratio (the program's time over the reference's, per pair of starts)
// Budget: ratio at most 1.3.
// Needs an X display; without DISPLAY it runs itself on a virtual desktop (vdesk.sh).

#include "virtual_desktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Display* display() {
    static Display* d = [] {
        Display* opened = XOpenDisplay(nullptr);
        if (!opened) {
            std::fprintf(stderr, "startup bench: cannot open the display\n");
            std::exit(1);
        }
        return opened;
    }();
    return d;
}

std::string wm_name(Window w) {
    XTextProperty text{};
    std::string out;
    if (XGetWMName(display(), w, &text) && text.value) {
        out.assign(reinterpret_cast<char*>(text.value), text.nitems);
        XFree(text.value);
    }
    return out;
}

std::string res_name(Window w) {
    XClassHint hint{};
    std::string out;
    if (XGetClassHint(display(), w, &hint)) {
        if (hint.res_name) out = hint.res_name;
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    return out;
}

// A viewable window titled `title` that is not the tray icon (which bears the product
// name as well): a top-level window, or a client inside a window manager's frame. Only
// viewable windows are looked into, to keep the round trips to the server few.
bool viewable_titled(Window parent, const std::string& title, int depth) {
    Window root, up;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display(), parent, &root, &up, &children, &count)) return false;
    bool found = false;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(display(), children[i], &attrs) || attrs.map_state != IsViewable) continue;
        if (!attrs.override_redirect && wm_name(children[i]) == title && res_name(children[i]) != "app.quellkey.desktop")
            found = true;
        else if (depth > 1)
            found = viewable_titled(children[i], title, depth - 1);
    }
    if (children) XFree(children);
    return found;
}

bool on_screen(const std::string& title) {
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    bool found = viewable_titled(DefaultRootWindow(display()), title, 2);
    XSync(display(), False);
    XSetErrorHandler(previous);
    return found;
}

// Waits until a window titled `title` is on screen: the desktop is looked at whenever a
// top-level window (or a window manager's frame) changes, and every 50 ms besides.
bool wait_until_shown(const std::string& title, Clock::time_point deadline) {
    Display* d = display();
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, False);
    while (Clock::now() < deadline) {
        while (XPending(d)) {
            XEvent event;
            XNextEvent(d, &event);
        }
        if (on_screen(title)) return true;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        ::poll(&fd, 1, 50);
    }
    return false;
}

// One start of a program: the time until a window titled `title` is on screen, then the
// program is ended and waited for.
std::optional<double> start_until_shown(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                        const std::string& title) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp, args;
    for (auto& v : env_text) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = argv;
    for (auto& a : argv_text) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const auto start = Clock::now();
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    std::optional<double> shown;
    if (wait_until_shown(title, start + std::chrono::seconds(30)))
        shown = std::chrono::duration<double>(Clock::now() - start).count();
    ::kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // Its windows are gone before the next start is timed.
    while (on_screen(title)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return shown;
}

struct Setup {
    fs::path home;
    std::vector<std::string> program_env;
    Setup() {
        home = fs::path(QK_BENCH_DATA) / "startup";
        fs::create_directories(home / "config" / "app.quellkey.desktop");
        // A later start: the tour has been seen.
        std::ofstream(home / "config" / "app.quellkey.desktop" / "welcomed-v1") << "1";
        program_env = {"XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_DATA_HOME=" + (home / "data").string()};
    }
};

std::optional<double> program_start(const Setup& s) {
    return start_until_shown({QK_PROGRAM}, s.program_env, "Quellkey");
}
std::optional<double> reference_start(const Setup& s) {
    return start_until_shown({QK_REFERENCE, (s.home / "reference").string()}, {}, "Quellkey reference");
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_StartToPanel(benchmark::State& state) {
    static Setup setup;
    // Warm: each has started once with its data folder, and the system's caches hold both.
    static const bool warm = program_start(setup) && reference_start(setup);
    if (!warm) {
        state.SkipWithError("a start did not show its window within 30 s");
        return;
    }
    std::vector<double> program, reference, ratio;
    for (auto _ : state) {
        auto p = program_start(setup);
        auto r = reference_start(setup);
        if (!p || !r) {
            state.SkipWithError("a start did not show its window within 30 s");
            return;
        }
        state.SetIterationTime(*p);
        program.push_back(*p * 1000);
        reference.push_back(*r * 1000);
        ratio.push_back(*p / *r);
    }
    state.counters["program_ms"] = median(program);
    state.counters["reference_ms"] = median(reference);
    state.counters["ratio"] = median(ratio);
}
BENCHMARK(BM_StartToPanel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
        // No display: run again on a virtual desktop of its own, with its tray.
        qk::bench::run_again_on_virtual_desktop(QK_VDESK, {}, argc, argv);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
