// How soon a lock's islands show it arming, on a lock that is the first to run in a new web
// process against every other lock: moving the pages to a new process must never be what a
// user sees as a late countdown.
//
// On a two-monitor virtual desktop of its own (Xorg with the dummy driver, started through
// vdesk.sh whatever DISPLAY says, since the benchmark locks the keyboard), two runs of the
// program, each started at login with fresh per-user folders and settings that show the
// islands: one whose locks start from the tray menu ("Lock for 1 minute"), one whose locks
// start from the panel's "Lock keyboard" button, the panel opened with a click on the tray
// icon. In each run 33 locks, each cancelled with a click on its arming island once both
// islands show it, then 3 s alone, as a user pauses between two locks.
//
// A lock's time runs from the click that starts it until both islands have drawn the first
// pixel of their arming bar. A lock is a renewing lock when its islands opened in a web process
// that no earlier lock's islands had opened in (the newest web process while they show). The
// first lock of a run, the program's first islands, is neither kind.
//
// Counters of BM_IslandArming (milliseconds; tray_ and panel_ for the two runs):
//   *_renewing_ms, *_other_ms    the median time of the renewing locks and of the others
//   *_renewing_late_ms           how much later the renewing locks' median is
//   *_renewing_locks             how many renewing locks there were
// A run without a renewing lock fails: its web process would grow for as long as it runs. So
// does a run without any other lock: there is nothing to compare with.
// Budgets (bench/budgets.tsv): each *_renewing_late_ms at most 150.
//
// For looking closer:
//   QK_ISLAND_ARMING_LOCKS=N     N locks per run instead of 33
//   QK_ISLAND_ARMING_TRACE=FILE  every lock, one line each
//   QK_BENCH_PROGRAM=PATH        another build of the program (program_driver.h)

#include "median.h"
#include "program_driver.h"
#include "virtual_desktop.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qk::bench;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMonitors = 2;
constexpr auto kPauseBetweenLocks = 3s;
constexpr const char* kIslandSettings =
    R"({"durationSecs":60,"deviceIds":[],"coverScreen":false,"showKeys":true,"sound":false})";

int locks_per_run() {
    const char* n = std::getenv("QK_ISLAND_ARMING_LOCKS");
    return n && std::atoi(n) > 1 ? std::atoi(n) : 33;
}

struct Lock {
    double ms = 0;
    pid_t web_process = 0;  // the newest while the islands showed
};

// Starts a lock, times it until both islands have drawn it arming, and cancels it. Empty, or
// what went wrong.
std::string time_one_lock(pid_t program, const Found& icon, bool from_panel, Lock& lock) {
    if (from_panel) {
        if (std::string failed = lock_from_panel(icon); !failed.empty()) return failed;
    } else if (!choose_first_tray_entry(icon)) {
        return "the tray menu did not open";
    }
    const auto started = Clock::now();
    std::vector<Found> islands;
    const auto deadline = started + 15s;
    while ((islands = shown_islands()).size() < kMonitors) {
        if (Clock::now() > deadline) return "the lock did not show an island on both monitors";
        // Each look asks the X server about every window: not so often that the asking
        // slows down the program being timed.
        std::this_thread::sleep_for(5ms);
    }
    std::vector<bool> painted(islands.size(), false);
    while (!std::all_of(painted.begin(), painted.end(), [](bool p) { return p; })) {
        if (Clock::now() > deadline) return "the islands did not draw the lock";
        for (std::size_t i = 0; i < islands.size(); ++i)
            if (!painted[i]) painted[i] = window_painted(islands[i]);
        std::this_thread::sleep_for(2ms);
    }
    lock.ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    const std::vector<pid_t> web = web_processes(program);
    lock.web_process = web.empty() ? 0 : web.back();

    // A click on an arming island cancels the lock; should it have engaged meanwhile (a very
    // slow machine), the unlock chord ends it.
    click(islands.front().x + islands.front().width / 2, islands.front().y + islands.front().height / 2, 1);
    const bool ended = wait_for([] {
        if (keyboard_taken()) keys({"Control_L", "Alt_L"}, "u");
        return !keyboard_taken() && shown_islands().empty();
    });
    return ended ? "" : "the lock's islands stayed after it was cancelled";
}

struct Run {
    std::vector<double> renewing, other;
    std::string failure;
};

Run run_locks(const fs::path& home, bool from_panel, std::ofstream* trace) {
    Run r;
    const InTray started = start_in_tray(QK_PROGRAM, QK_WEB_STORAGE, home, kIslandSettings);
    if (!started.failure.empty()) {
        r.failure = started.failure;
        return r;
    }
    std::vector<pid_t> seen;
    for (int n = 0; n < locks_per_run(); ++n) {
        Lock lock;
        r.failure = time_one_lock(started.program->pid(), started.icon, from_panel, lock);
        if (!r.failure.empty()) return r;
        const bool renewing = n > 0 && std::find(seen.begin(), seen.end(), lock.web_process) == seen.end();
        seen.push_back(lock.web_process);
        if (trace)
            *trace << (from_panel ? "panel" : "tray") << '\t' << n + 1 << '\t' << lock.ms << '\t' << lock.web_process << '\t'
                   << (n == 0 ? "first" : renewing ? "renewing" : "other") << std::endl;
        if (n > 0) (renewing ? r.renewing : r.other).push_back(lock.ms);
        std::this_thread::sleep_for(kPauseBetweenLocks);
    }
    return r;
}

void BM_IslandArming(benchmark::State& state) {
    const fs::path data = fs::path(QK_BENCH_DATA) / "island-arming";
    const char* trace_path = std::getenv("QK_ISLAND_ARMING_TRACE");
    std::ofstream trace_file;
    if (trace_path && *trace_path) trace_file.open(trace_path);
    for (auto _ : state) {
        for (const bool from_panel : {false, true}) {
            const std::string kind = from_panel ? "panel" : "tray";
            Run r = run_locks(data / kind, from_panel, trace_file.is_open() ? &trace_file : nullptr);
            if (r.failure.empty() && r.renewing.empty())
                r.failure = "no lock ran in a new web process in " + std::to_string(locks_per_run()) + " locks";
            // Without other locks there is nothing to be late against (a process renewed at
            // every lock): no figure rather than one against nothing.
            if (r.failure.empty() && r.other.empty())
                r.failure = "every lock ran in a new web process in " + std::to_string(locks_per_run()) +
                            " locks: none to compare the renewing ones with";
            if (!r.failure.empty()) {
                state.SkipWithError((kind + ": " + r.failure).c_str());
                return;
            }
            const double renewing = median(r.renewing), other = median(r.other);
            state.counters[kind + "_renewing_ms"] = renewing;
            state.counters[kind + "_other_ms"] = other;
            state.counters[kind + "_renewing_late_ms"] = renewing - other;
            state.counters[kind + "_renewing_locks"] = static_cast<double>(r.renewing.size());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Always on a desktop of its own: the benchmark locks the keyboard of the desktop it uses.
    if (!std::getenv("QK_ISLAND_ARMING_DESKTOP")) {
        setenv("QK_ISLAND_ARMING_DESKTOP", "1", 1);
        qk::bench::run_again_on_virtual_desktop(QK_VDESK, {"--monitors", "2"}, argc, argv);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // One run: its medians are already taken over many locks.
    benchmark::RegisterBenchmark("BM_IslandArming", BM_IslandArming)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
