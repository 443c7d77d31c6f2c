#pragma once
// What the benchmarks that run the program as a user does need: the program and its helper
// processes, their memory, the desktop's windows, and the pointer and keys of a person.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qk::bench {

using namespace std::chrono_literals;

// ---- processes -------------------------------------------------------------------------------

// A program started with extra environment, its standard error to a file; stopped (TERM,
// then KILL) when it goes.
class Process {
public:
    Process(std::vector<std::string> argv, std::vector<std::string> env, const std::filesystem::path& err);
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void stop();

private:
    pid_t pid_ = -1;
};

// The program as a user starts it at login, in a fresh home of its own under `home` (its
// config and data folders, the welcome already seen, `settings` stored as the pages' settings
// record by `web_storage`), its standard error in home/program.err. $QK_BENCH_PROGRAM, when
// set, names another build of the program to start instead, to hold two builds against one
// another with the same benchmark.
std::unique_ptr<Process> start_at_login(const std::string& program, const std::string& web_storage,
                                        const std::filesystem::path& home, const std::string& settings);

// The process and every process it started, and theirs.
std::vector<pid_t> process_tree(pid_t root);
// The first process under `root` (itself included) whose command name is `name`.
std::optional<pid_t> process_named(pid_t root, const std::string& name);
// The first line of /proc/PID/comm; empty once the process has gone.
std::string process_name(pid_t pid);

struct Memory {
    // Whether the kernel told it: a process that has ended, or one not ours to read, reads as
    // nothing, not as 0 MB.
    bool read = false;
    double pss_mb = 0, uss_mb = 0;
    // The private pages that no file backs: what a process makes itself. Unlike USS, it stays
    // put when another program maps the same libraries.
    double anon_mb = 0;
    // The anonymous and shared-memory part of PSS: what windows and pages add. The rest,
    // the files mapped (libraries, fonts), moves with whatever else on the machine maps
    // them, so a difference over time is measured on this part.
    double own_pss_mb = 0;
};
// One process's memory (USS: its private pages, clean and dirty).
Memory memory_of_process(pid_t pid);
// Summed over the process and every process it started.
Memory memory_of(pid_t root);

// ---- the desktop -----------------------------------------------------------------------------

// The display of $DISPLAY, opened once; a benchmark without one ends.
Display* display();

struct Found {
    Window id = 0;
    std::string name, class_name, role;
    bool viewable = false, override_redirect = false;
    int x = 0, y = 0, width = 0, height = 0;
};
std::vector<Found> all_windows();
std::optional<Found> first_window(const std::function<bool(const Found&)>& match);
// The program's shown windows titled `title` (its tray icon bears the product name too).
std::size_t program_windows_titled(const std::string& title);
// The program's icon in the tray, once it is laid out.
std::optional<Found> tray_icon();
// Whether another client holds the keyboard, as a running lock does.
bool keyboard_taken();
// The program's shown panel: its window titled "Quellkey" that is taller than any island.
std::optional<Found> shown_panel();
// The program's shown islands: its windows titled "Quellkey" no taller than a locked island.
std::vector<Found> shown_islands();
// Whether the window shows anything yet: a pixel of its middle row that is not fully
// transparent (in a window without an alpha channel, one that is not black). False once the
// window has gone.
bool window_painted(const Found& window);
// The program's web content processes, the newest (by start time) last.
std::vector<pid_t> web_processes(pid_t program);

// The program started at login as by start_at_login, once it has settled in the tray: its icon
// shown, a web process running, and its panel's page given the time to load and hand over
// its lock preferences. `failure` says what went wrong instead.
struct InTray {
    std::unique_ptr<Process> program;
    Found icon;
    std::string failure;
};
InTray start_in_tray(const std::string& program, const std::string& web_storage, const std::filesystem::path& home,
                     const std::string& settings);

// Polls `done` until it holds; false when `limit` passed first.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 30s);

// ---- a person --------------------------------------------------------------------------------

void click(int x, int y, unsigned int button);
// Presses `key` with `held` held down, by keysym names.
void keys(const std::vector<const char*>& held, const char* key);
// Right-clicks the tray icon and chooses the menu's first entry ("Lock for 1 minute");
// false when the menu did not open.
bool choose_first_tray_entry(const Found& icon);
// Opens the panel with a click on the tray icon, waits until its page has drawn the
// "Lock keyboard" button (found by its colour) and clicks it. Empty, or what went wrong.
std::string lock_from_panel(const Found& icon);

}  // namespace qk::bench
