// Memory per lock: what the web content process keeps of each lock, as a tray program that
// runs for weeks meets it. On a two-monitor virtual desktop of its own (Xorg with the dummy
// driver, started through vdesk.sh whatever DISPLAY says, since the benchmark locks the
// keyboard), two runs of the program, each started at login with fresh per-user folders:
// one whose settings show the islands during a lock, one whose settings cover the screen.
// In each run: 5 locks to warm up (the first locks load the lock pages' files, code and
// faces), then 50 locks, each "Lock for 1 minute" from the tray menu, ended with Ctrl+Alt+U
// once it has engaged (the islands in their locked shape on both monitors, or both
// overlays shown), and the private memory (Private_Clean + Private_Dirty) of the program's
// web processes read once every window of the lock has gone and the program has been left
// alone for 8 s, as a user leaves it between two locks: summed over every one then running.
// A run in which a web process ended by itself (the program reloads its pages then, which
// would hide what the old process had kept) fails.
// Counters of BM_LockMemory (MiB):
//   islands_web_mb_per_lock, covered_web_mb_per_lock
//                                the least-squares slope of the web processes' private memory
//                                over the measured locks
//   islands_web_anon_mb_per_lock, covered_web_anon_mb_per_lock
//                                the same for its anonymous part, which other programs mapping
//                                the same libraries leave alone
//   islands_program_mb_per_lock, covered_program_mb_per_lock
//                                the same for the program's own process
//   islands_web_first_mb, islands_web_last_mb, covered_web_first_mb, covered_web_last_mb
//                                the first and last of those readings
// Budgets (bench/budgets.tsv): each web slope at most 0.1 MB per lock.
//
// For looking closer (the defaults are what the budgets are checked with):
//   QK_LOCK_MEMORY_LOCKS=N     N measured locks per run instead of 50
//   QK_LOCK_MEMORY_TRACE=FILE  every reading, one line per lock

#include "program_driver.h"
#include "virtual_desktop.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qk::bench;

constexpr int kWarmUpLocks = 5;
constexpr auto kIdleAfterLock = 8s;
constexpr int kIslandLockedHeight = 96;  // an island's height once its lock has engaged

// Summed over every web content process of the program.
Memory web_memory_of(pid_t program) {
    Memory sum;
    for (pid_t p : process_tree(program)) {
        if (process_name(p) != "WebKitWebProces") continue;
        const Memory m = memory_of_process(p);
        sum.uss_mb += m.uss_mb;
        sum.anon_mb += m.anon_mb;
    }
    return sum;
}

int measured_locks() {
    const char* n = std::getenv("QK_LOCK_MEMORY_LOCKS");
    return n && std::atoi(n) > 1 ? std::atoi(n) : 50;
}

// The slope of the least-squares line through (i, values[i]).
double slope(const std::vector<double>& values) {
    const double n = static_cast<double>(values.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double x = static_cast<double>(i);
        sx += x;
        sy += values[i];
        sxx += x * x;
        sxy += x * values[i];
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

std::size_t locked_islands() {
    std::size_t n = 0;
    for (const Found& f : all_windows())
        if (f.viewable && !f.override_redirect && f.name == "Quellkey" && f.class_name != "app.quellkey.desktop" &&
            f.height == kIslandLockedHeight)
            ++n;
    return n;
}

// One lock from the tray, ended with the unlock chord once it has engaged; returns once
// every window of the lock has gone. Empty, or what went wrong.
std::string lock_once(const Found& icon, bool covered) {
    if (!choose_first_tray_entry(icon)) return "the tray menu did not open";
    const bool engaged = covered ? wait_for([] { return program_windows_titled("Quellkey: keyboard locked") == 2; })
                                 : wait_for([] { return locked_islands() == 2; });
    if (!engaged) return covered ? "the lock did not cover both monitors" : "the lock did not show an island on both monitors";
    keys({"Control_L", "Alt_L"}, "u");
    // The keyboard comes back and the overlays close at once; the islands show the lock's end
    // for a moment (too short to be sure of seeing it on a busy machine), then go.
    if (!wait_for([] { return !keyboard_taken() && program_windows_titled("Quellkey: keyboard locked") == 0; }))
        return "Ctrl+Alt+U did not end the lock";
    if (!wait_for([] { return program_windows_titled("Quellkey") == 0; })) return "the islands stayed after the lock";
    return {};
}

struct Run {
    std::vector<double> web_mb, web_anon_mb, program_mb;
    std::string failure;
};

// The program's line about a web process that crashed or was killed, if it wrote one.
std::string crash_line(const fs::path& err) {
    std::ifstream in(err);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("the web content process ")) return line;
    return {};
}

Run run_locks(const fs::path& home, bool covered, std::ofstream* trace) {
    Run r;
    const std::string settings = std::string(R"({"durationSecs":60,"deviceIds":[],"coverScreen":)") +
                                 (covered ? "true" : "false") + R"(,"showKeys":true,"sound":false})";
    const std::unique_ptr<Process> started = start_at_login(QK_PROGRAM, QK_WEB_STORAGE, home, settings);
    Process& program = *started;
    std::optional<Found> icon;
    if (!wait_for([&] { return (icon = tray_icon()).has_value(); })) {
        r.failure = "the tray icon did not show";
        return r;
    }
    if (!wait_for([&] { return process_named(program.pid(), "WebKitWebProces").has_value(); })) {
        r.failure = "the program started no web process";
        return r;
    }
    // The panel's page hands the lock preferences over (cover the screen or not) once it has
    // loaded and asked for what it shows.
    std::this_thread::sleep_for(15s);
    const int locks = kWarmUpLocks + measured_locks();
    for (int n = 0; n < locks; ++n) {
        r.failure = lock_once(*icon, covered);
        if (!r.failure.empty()) return r;
        std::this_thread::sleep_for(kIdleAfterLock);
        // A web process started again after a crash would begin from nothing.
        if (const std::string ended = crash_line(home / "program.err"); !ended.empty()) {
            r.failure = "a web process ended by itself during the run: " + ended;
            return r;
        }
        const Memory web_memory = web_memory_of(program.pid());
        const double program_mb = memory_of_process(program.pid()).uss_mb;
        if (trace)
            *trace << (covered ? "covered" : "islands") << '\t' << n + 1 << '\t' << web_memory.uss_mb << '\t' << web_memory.anon_mb
                   << '\t' << program_mb << std::endl;
        if (n < kWarmUpLocks) continue;
        r.web_mb.push_back(web_memory.uss_mb);
        r.web_anon_mb.push_back(web_memory.anon_mb);
        r.program_mb.push_back(program_mb);
    }
    return r;
}

void BM_LockMemory(benchmark::State& state) {
    const fs::path data = fs::path(QK_BENCH_DATA) / "lock-memory";
    const char* trace_path = std::getenv("QK_LOCK_MEMORY_TRACE");
    std::ofstream trace_file;
    if (trace_path && *trace_path) trace_file.open(trace_path);
    for (auto _ : state) {
        for (const bool covered : {false, true}) {
            const std::string kind = covered ? "covered" : "islands";
            Run r = run_locks(data / kind, covered, trace_file.is_open() ? &trace_file : nullptr);
            if (!r.failure.empty()) {
                state.SkipWithError((kind + ": " + r.failure).c_str());
                return;
            }
            state.counters[kind + "_web_mb_per_lock"] = slope(r.web_mb);
            state.counters[kind + "_web_anon_mb_per_lock"] = slope(r.web_anon_mb);
            state.counters[kind + "_program_mb_per_lock"] = slope(r.program_mb);
            state.counters[kind + "_web_first_mb"] = r.web_mb.front();
            state.counters[kind + "_web_last_mb"] = r.web_mb.back();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Always on a desktop of its own: the benchmark locks the keyboard of the desktop it uses.
    if (!std::getenv("QK_LOCK_MEMORY_DESKTOP")) {
        setenv("QK_LOCK_MEMORY_DESKTOP", "1", 1);
        qk::bench::run_again_on_virtual_desktop(QK_VDESK, {"--monitors", "2"}, argc, argv);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // One run of about half an hour: its slopes are already fitted over many locks.
    benchmark::RegisterBenchmark("BM_LockMemory", BM_LockMemory)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
