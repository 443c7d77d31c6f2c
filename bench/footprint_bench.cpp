// Memory and idle CPU of the program, side by side in one run with the reference: a bare
// WebKitGTK window of ours showing the same built panel page with default settings
// (reference_window.cpp). Sums of PSS and of USS (private memory) over each process tree.
//
// One iteration, on a two-monitor virtual desktop of its own (Xorg with the dummy driver,
// started through vdesk.sh whatever DISPLAY says, since the benchmark locks the keyboard):
//   1. the program started at login (idle in the tray, its panel page loaded and hidden), the
//      user's settings asking to cover the screen; the reference beside it;
//   2. both left alone for 60 s: the CPU time each spends;
//   3. the panel opened from the tray icon and closed again, as a user does before a lock;
//   4. "Lock for 1 minute" from the tray menu: after the arming islands, one overlay per
//      monitor; then Ctrl+Alt+U. Twice: the first lock also leaves behind what the arming
//      islands cost, so what an overlay adds is read at the second.
// Counters of BM_Footprint (megabytes are MiB):
//   idle_pss_ratio, idle_uss_ratio        the program in the tray over the reference
//   lock_pss_ratio, lock_uss_ratio        the program during the covered lock over the reference
//   extra_window_pss_mb, extra_window_uss_mb
//                                         what each overlay adds to the program, from the
//                                         idle before the second lock to that lock
//   first_lock_extra_window_pss_mb        the same for the first lock, islands' share included
//   idle_cpu_excess_ms                    the program's CPU time over 60 s idle minus the
//                                         reference's over the same 60 s
//   and the figures they come from: program_*_mb, reference_*_mb, *_cpu_ms,
//   panel_once_pss_mb (the program in the tray after its panel was shown once).
// Budgets (bench/budgets.tsv): idle at most 0.9, covered lock at most 1.1, each extra window at
// most 12 MB, idle CPU at most the reference's.
//
// For looking closer (the defaults are what the budgets are checked with):
//   QK_FOOTPRINT_REPETITIONS=N    repetitions instead of 3
//   QK_FOOTPRINT_IDLE_SECONDS=S   the idle span whose CPU time is counted, instead of 60
//   QK_FOOTPRINT_DETAIL=DIR       per repetition: the CPU time of every thread of both trees
//                                 over the idle span (cpu.tsv) and every process's smaps at each
//                                 point where memory is read

#include "virtual_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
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
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- processes -------------------------------------------------------------------------------

class Process {
public:
    Process(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& err) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        env_text.insert(env_text.end(), env.begin(), env.end());
        std::vector<char*> envp, args;
        for (auto& v : env_text) envp.push_back(v.data());
        envp.push_back(nullptr);
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0) return false;
        if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
        pid_ = -1;  // ended and reaped: its number may name another process now
        return false;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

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

struct Memory {
    double pss_mb = 0, uss_mb = 0;
    // The anonymous and shared-memory part of PSS: what windows and pages add. The rest,
    // the files mapped (libraries, fonts), moves with whatever else on the machine maps
    // them, so a difference over time is measured on this part.
    double own_pss_mb = 0;
};

// PSS and USS summed over the process and every process it started.
Memory memory_of(pid_t root) {
    Memory m;
    for (pid_t p : process_tree(root)) {
        // After the address-range line come lines of the form "Pss:  1234 kB".
        std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string key;
            double kb = 0;
            if (!(fields >> key >> kb)) continue;
            if (key == "Pss:") m.pss_mb += kb / 1024;
            else if (key == "Pss_Anon:" || key == "Pss_Shmem:") m.own_pss_mb += kb / 1024;
            else if (key == "Private_Clean:" || key == "Private_Dirty:") m.uss_mb += kb / 1024;
        }
    }
    return m;
}

// CPU time of process trees, in milliseconds: the scheduler's own count per thread, in
// nanoseconds, rather than the 10 ms ticks of /proc/PID/stat. A thread that ends takes its
// count with it, so the threads are read every half second and a thread that is gone keeps
// the last count read; one that is new counts from zero.
class CpuMeter {
public:
    explicit CpuMeter(std::vector<pid_t> roots) : roots_(std::move(roots)), start_(roots_.size()), last_(roots_.size()) {
        for (std::size_t i = 0; i < roots_.size(); ++i) start_[i] = last_[i] = read(roots_[i], names_);
    }
    // Reads the threads every half second for `span`.
    void watch(std::chrono::seconds span) {
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            std::this_thread::sleep_for(500ms);
            for (std::size_t i = 0; i < roots_.size(); ++i)
                for (const auto& [tid, ns] : read(roots_[i], names_)) last_[i][tid] = ns;
        }
    }
    double spent_ms(std::size_t root) const {
        double ns = 0;
        for (const auto& [tid, now] : last_[root]) {
            auto before = start_[root].find(tid);
            ns += now - (before == start_[root].end() ? 0 : before->second);
        }
        return ns / 1e6;
    }
    // "pid/tid process-name/thread-name" -> milliseconds, for every thread seen under `root`.
    std::map<std::string, double> spent_per_thread_ms(std::size_t root) const {
        std::map<std::string, double> out;
        for (const auto& [tid, now] : last_[root]) {
            auto before = start_[root].find(tid);
            double ms = (now - (before == start_[root].end() ? 0 : before->second)) / 1e6;
            auto name = names_.find(tid);
            out[tid + " " + (name == names_.end() ? std::string("?") : name->second)] = ms;
        }
        return out;
    }

private:
    using Counts = std::map<std::string, double>;  // "pid/tid" -> nanoseconds on a CPU
    static std::string first_line(const fs::path& file) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        return line;
    }
    static Counts read(pid_t root, std::map<std::string, std::string>& names) {
        Counts counts;
        for (pid_t p : process_tree(root)) {
            std::error_code ec;
            const fs::path proc = "/proc/" + std::to_string(p);
            for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
                std::ifstream in(task.path() / "schedstat");
                double ns = 0;
                if (!(in >> ns)) continue;
                const std::string key = std::to_string(p) + "/" + task.path().filename().string();
                counts[key] = ns;
                if (!names.count(key)) names[key] = first_line(proc / "comm") + "/" + first_line(task.path() / "comm");
            }
        }
        return counts;
    }
    std::vector<pid_t> roots_;
    std::vector<Counts> start_, last_;
    std::map<std::string, std::string> names_;
};

// Memory once it has settled: the last of a few samples a second apart.
Memory settled_memory(pid_t root) {
    Memory m;
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(1s);
        m = memory_of(root);
    }
    return m;
}

// Where QK_FOOTPRINT_DETAIL asks the details to go; none when it is not set.
std::optional<fs::path> detail_dir() {
    const char* dir = std::getenv("QK_FOOTPRINT_DETAIL");
    if (!dir || !*dir) return std::nullopt;
    return fs::path(dir);
}

int repetition_number() {
    static int n = 0;
    return ++n;
}

// Copies the smaps of every process of the tree into DIR/<phase>/<name>-<pid>.smaps.
void keep_smaps(const std::optional<fs::path>& dir, const std::string& phase, pid_t root) {
    if (!dir) return;
    const fs::path out = *dir / phase;
    fs::create_directories(out);
    for (pid_t p : process_tree(root)) {
        const fs::path proc = "/proc/" + std::to_string(p);
        std::ifstream comm(proc / "comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream in(proc / "smaps");
        std::ofstream(out / (name + "-" + std::to_string(p) + ".smaps")) << in.rdbuf();
    }
}

std::chrono::seconds idle_span() {
    const char* s = std::getenv("QK_FOOTPRINT_IDLE_SECONDS");
    return std::chrono::seconds(s && *s ? std::atoi(s) : 60);
}

// ---- the desktop -----------------------------------------------------------------------------

Display* display() {
    static Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "footprint bench: cannot open the display\n");
        std::exit(1);
    }
    return d;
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

struct Found {
    Window id = 0;
    std::string name, class_name, role;
    bool viewable = false, override_redirect = false;
    int x = 0, y = 0, width = 0, height = 0;
};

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

std::vector<Found> all_windows() {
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

// The program's windows titled `title` (its tray icon bears the product name too).
std::size_t program_windows_titled(const std::string& title) {
    std::size_t n = 0;
    for (const Found& f : all_windows())
        if (f.viewable && !f.override_redirect && f.name == title && f.class_name != "app.quellkey.desktop") ++n;
    return n;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

void click(int x, int y, unsigned int button) {
    XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display(), button, True, CurrentTime);
    XTestFakeButtonEvent(display(), button, False, CurrentTime);
    XSync(display(), False);
}

void keys(const std::vector<const char*>& held, const char* key) {
    auto code = [](const char* name) { return XKeysymToKeycode(display(), XStringToKeysym(name)); };
    for (const char* h : held) XTestFakeKeyEvent(display(), code(h), True, CurrentTime);
    XTestFakeKeyEvent(display(), code(key), True, CurrentTime);
    XTestFakeKeyEvent(display(), code(key), False, CurrentTime);
    for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(display(), code(*it), False, CurrentTime);
    XSync(display(), False);
}

std::optional<Found> tray_icon() {
    return first_window([](const Found& f) { return f.viewable && f.class_name == "app.quellkey.desktop" && f.width > 1; });
}

// ---- one run ---------------------------------------------------------------------------------

const char* const kCoverScreenSettings =
    R"({"durationSecs":60,"deviceIds":[],"coverScreen":true,"showKeys":true,"sound":false})";

struct Run {
    Memory program_idle, reference_idle, program_panel_once, program_lock, reference_lock;
    Memory program_between, program_second_lock;
    double program_cpu_ms = 0, reference_cpu_ms = 0;
    std::string failure;
};

Run run_once(const fs::path& home) {
    Run r;
    std::optional<fs::path> detail = detail_dir();
    if (detail) *detail /= "rep" + std::to_string(repetition_number());
    fs::remove_all(home);
    fs::create_directories(home / "config" / "app.quellkey.desktop");
    std::ofstream(home / "config" / "app.quellkey.desktop" / "welcomed-v1") << "1";
    const fs::path web = home / "data" / "app.quellkey.desktop";
    {
        Process seed({QK_WEB_STORAGE, web.string(), "quellkey.settings.v1", kCoverScreenSettings}, {}, home / "seed.err");
        while (seed.running()) std::this_thread::sleep_for(50ms);
    }
    Process program({QK_PROGRAM, "--autostart"},
                    {"XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_DATA_HOME=" + (home / "data").string()},
                    home / "program.err");
    Process reference({QK_REFERENCE, (home / "reference").string()}, {}, home / "reference.err");
    if (!wait_for([] { return tray_icon().has_value(); }) ||
        !wait_for([] { return program_windows_titled("Quellkey reference") == 1; })) {
        r.failure = "the tray icon or the reference window did not show";
        return r;
    }
    // Both pages loaded and their first collections done.
    std::this_thread::sleep_for(15s);
    r.program_idle = settled_memory(program.pid());
    r.reference_idle = settled_memory(reference.pid());
    keep_smaps(detail, "idle-program", program.pid());
    keep_smaps(detail, "idle-reference", reference.pid());

    CpuMeter cpu({program.pid(), reference.pid()});
    cpu.watch(idle_span());
    r.program_cpu_ms = cpu.spent_ms(0);
    r.reference_cpu_ms = cpu.spent_ms(1);
    if (detail) {
        fs::create_directories(*detail);
        std::ofstream table(*detail / "cpu.tsv");
        const char* tree[] = {"program", "reference"};
        for (std::size_t i = 0; i < 2; ++i)
            for (const auto& [thread, ms] : cpu.spent_per_thread_ms(i)) table << tree[i] << '\t' << thread << '\t' << ms << '\n';
    }

    // The panel, opened at the icon and closed again.
    auto icon = tray_icon();
    if (!icon) {
        r.failure = "the tray icon went away";
        return r;
    }
    const int ix = icon->x + icon->width / 2, iy = icon->y + icon->height / 2;
    click(ix, iy, 1);
    if (!wait_for([] { return program_windows_titled("Quellkey") == 1; })) {
        r.failure = "a click on the tray icon did not open the panel";
        return r;
    }
    std::this_thread::sleep_for(2s);
    click(ix, iy, 1);
    if (!wait_for([] { return program_windows_titled("Quellkey") == 0; })) {
        r.failure = "a second click on the tray icon did not close the panel";
        return r;
    }
    std::this_thread::sleep_for(5s);
    r.program_panel_once = settled_memory(program.pid());
    keep_smaps(detail, "panel-once", program.pid());

    // "Lock for 1 minute", the menu's first entry; the settings cover the screen. Twice:
    // the first covered lock also pays for the arming islands, the second only for itself.
    for (int n = 0; n < 2; ++n) {
        if (n == 1) {
            // The islands' after-glow is over and the memory the first lock left has settled.
            std::this_thread::sleep_for(8s);
            r.program_between = settled_memory(program.pid());
            keep_smaps(detail, "between", program.pid());
        }
        click(ix, iy, 3);
        std::optional<Found> menu;
        if (!wait_for([&] {
                return (menu = first_window([](const Found& f) { return f.viewable && f.override_redirect && f.role == "tray-menu"; }))
                    .has_value();
            }, 5s)) {
            r.failure = "the tray menu did not open";
            return r;
        }
        std::this_thread::sleep_for(300ms);
        click(menu->x + menu->width / 2, menu->y + 16, 1);
        if (!wait_for([] { return program_windows_titled("Quellkey: keyboard locked") == 2; })) {
            r.failure = "the lock did not cover both monitors";
            return r;
        }
        std::this_thread::sleep_for(5s);
        (n == 0 ? r.program_lock : r.program_second_lock) = settled_memory(program.pid());
        keep_smaps(detail, n == 0 ? "first-lock" : "second-lock", program.pid());
        if (n == 0) r.reference_lock = memory_of(reference.pid());
        keys({"Control_L", "Alt_L"}, "u");
        if (!wait_for([] { return program_windows_titled("Quellkey: keyboard locked") == 0; })) {
            r.failure = "Ctrl+Alt+U did not end the lock";
            return r;
        }
    }
    return r;
}

void BM_Footprint(benchmark::State& state) {
    const fs::path home = fs::path(QK_BENCH_DATA) / "footprint";
    for (auto _ : state) {
        Run r = run_once(home);
        if (!r.failure.empty()) {
            state.SkipWithError(r.failure.c_str());
            return;
        }
        state.counters["program_idle_pss_mb"] = r.program_idle.pss_mb;
        state.counters["program_idle_uss_mb"] = r.program_idle.uss_mb;
        state.counters["reference_pss_mb"] = r.reference_idle.pss_mb;
        state.counters["reference_uss_mb"] = r.reference_idle.uss_mb;
        state.counters["idle_pss_ratio"] = r.program_idle.pss_mb / r.reference_idle.pss_mb;
        state.counters["idle_uss_ratio"] = r.program_idle.uss_mb / r.reference_idle.uss_mb;
        state.counters["panel_once_pss_mb"] = r.program_panel_once.pss_mb;
        state.counters["program_lock_pss_mb"] = r.program_lock.pss_mb;
        state.counters["program_lock_uss_mb"] = r.program_lock.uss_mb;
        state.counters["lock_pss_ratio"] = r.program_lock.pss_mb / r.reference_lock.pss_mb;
        state.counters["lock_uss_ratio"] = r.program_lock.uss_mb / r.reference_lock.uss_mb;
        state.counters["extra_window_pss_mb"] = (r.program_second_lock.own_pss_mb - r.program_between.own_pss_mb) / 2;
        state.counters["extra_window_uss_mb"] = (r.program_second_lock.uss_mb - r.program_between.uss_mb) / 2;
        state.counters["first_lock_extra_window_pss_mb"] = (r.program_lock.own_pss_mb - r.program_panel_once.own_pss_mb) / 2;
        state.counters["program_cpu_ms"] = r.program_cpu_ms;
        state.counters["reference_cpu_ms"] = r.reference_cpu_ms;
        state.counters["idle_cpu_excess_ms"] = r.program_cpu_ms - r.reference_cpu_ms;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Always on a desktop of its own: the benchmark locks the keyboard of the desktop it uses.
    if (!std::getenv("QK_FOOTPRINT_DESKTOP")) {
        setenv("QK_FOOTPRINT_DESKTOP", "1", 1);
        qk::bench::run_again_on_virtual_desktop(QK_VDESK, {"--monitors", "2"}, argc, argv);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const char* reps = std::getenv("QK_FOOTPRINT_REPETITIONS");
    benchmark::RegisterBenchmark("BM_Footprint", BM_Footprint)
        ->Iterations(1)
        ->Repetitions(reps && std::atoi(reps) > 0 ? std::atoi(reps) : 3)
        ->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
