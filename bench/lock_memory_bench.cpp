// Memory per lock: what the program's processes keep of each lock, as a tray program that runs
// for weeks meets it, however its user locks. On a two-monitor virtual desktop of its own (Xorg
// with the dummy driver, started through vdesk.sh whatever DISPLAY says, since the benchmark
// locks the keyboard), four runs of the program, each started at login with fresh per-user
// folders: locks from the tray menu ("Lock for 1 minute") or from the panel's "Lock keyboard"
// button (the panel opened with a click on the tray icon), each with settings that show the
// islands during a lock and with settings that cover the screen. In each run: 5 locks to warm
// up (the first locks load the lock pages' files, code and faces), then the measured locks
// (150 with the islands, 100 covered), each ended with Ctrl+Alt+U once it has engaged (the
// islands in their locked shape on both monitors, or both overlays shown). Once every window
// of the lock has gone and the program has been left alone for 8 s, as a user leaves it
// between two locks, and only one web process runs (the one a renewal replaced may still be on
// its way out), the private memory (Private_Clean + Private_Dirty) of the program's own
// process and of its web process is read. No other program may use WebKitGTK meanwhile: it
// would share the library's pages with the web process, which then no longer count as private
// (tens of MB). The soak waits for such a program to end, at most 20 minutes.
//
// The program moves its pages to a new web process now and then, which gives back what the old
// one kept, so the readings rise and fall in a saw. They are cut into renewal periods where the
// web process changed, and each period is told by its mean and its peak. A straight line
// through a saw tilts with its phase; a whole period's mean and peak do not. What a lock keeps
// for good is how fast those rise from period to period: the median, over every two whole
// periods after the warm-up, of the rise per lock between their starts. One fresh web process
// sits a few MB above or below the next (measured: period means within ±2 MB, peaks within
// ±4 MB, with no trend), so the run spans many periods: about eighteen with the islands (eight
// locks each), thirty covered (three each). A run with fewer than two whole periods fails: its
// web process would grow for as long as the program runs. So does a run in which a web process
// ended by itself (the program reloads its pages then, which would hide what the old process
// had kept), and a reading that cannot be made.
//
// Counters of BM_LockMemory (MiB; one set for each run: tray_islands, tray_covered,
// panel_islands, panel_covered):
//   *_web_mean_mb_per_lock, *_web_peak_mb_per_lock
//                                the growth of the web process's period mean and period peak
//   *_program_mean_mb_per_lock, *_program_peak_mb_per_lock
//                                the same for the program's own process
//   *_web_first_mean_mb, *_web_last_mean_mb, *_web_first_peak_mb, *_web_last_peak_mb
//                                the first and the last whole period, to look at
//   *_periods, *_locks_per_period
//                                how many whole periods the run had, and the locks of the last
// Budgets (bench/budgets.tsv): each growth at most 0.1 MB per lock.
//
// For looking closer (the defaults are what the budgets are checked with):
//   QK_LOCK_MEMORY_LOCKS=N     N measured locks per run instead of 150 or 100
//   QK_LOCK_MEMORY_RUNS=A,B    only these runs (tray_islands, tray_covered, panel_islands,
//                              panel_covered)
//   QK_LOCK_MEMORY_TRACE=FILE  every reading, one line per lock: run, lock, web MB, program MB,
//                              web anonymous MB, the web process
//   QK_BENCH_PROGRAM=PATH      another build of the program (program_driver.h)

#include "median.h"
#include "program_driver.h"
#include "virtual_desktop.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qk::bench;

constexpr int kWarmUpLocks = 5;
constexpr auto kIdleAfterLock = 8s;
constexpr auto kOthersGoneWithin = std::chrono::seconds(20 * 60);
constexpr int kIslandLockedHeight = 96;  // an island's height once its lock has engaged

int measured_locks(bool covered) {
    const char* n = std::getenv("QK_LOCK_MEMORY_LOCKS");
    if (n && std::atoi(n) > 1) return std::atoi(n);
    // Enough whole periods either way: eight locks make a period with the islands, three covered.
    return covered ? 100 : 150;
}

std::size_t locked_islands() {
    std::size_t n = 0;
    for (const Found& f : shown_islands())
        if (f.height == kIslandLockedHeight) ++n;
    return n;
}

// One lock, from the tray or the panel, ended with the unlock chord once it has engaged;
// returns once every window of the lock has gone. Empty, or what went wrong.
std::string lock_once(const Found& icon, bool from_panel, bool covered) {
    if (from_panel) {
        if (std::string failed = lock_from_panel(icon); !failed.empty()) return failed;
    } else if (!choose_first_tray_entry(icon)) {
        return "the tray menu did not open";
    }
    const bool engaged = covered ? wait_for([] { return program_windows_titled("Quellkey: keyboard locked") == 2; })
                                 : wait_for([] { return locked_islands() == 2; });
    if (!engaged) return covered ? "the lock did not cover both monitors" : "the lock did not show an island on both monitors";
    keys({"Control_L", "Alt_L"}, "u");
    // The keyboard comes back and the overlays close at once; the islands show the lock's end
    // for a moment (too short to be sure of seeing it on a busy machine), then go.
    if (!wait_for([] { return !keyboard_taken() && program_windows_titled("Quellkey: keyboard locked") == 0; }))
        return "Ctrl+Alt+U did not end the lock";
    if (!wait_for([] { return program_windows_titled("Quellkey") == 0; })) return "the lock's windows stayed after it";
    return {};
}

struct Reading {
    double web_mb = 0, program_mb = 0;
    double web_anon_mb = 0;  // for the trace: unlike private memory, no other program moves it
    std::vector<pid_t> web_processes;
};

struct Run {
    std::vector<Reading> readings;  // one a lock, the warm-up's first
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

// Another program that maps WebKitGTK shares those pages with the web process: while it runs
// they no longer count as the web process's private memory (tens of MB, measured), and a
// reading then tells nothing of what a lock kept. The first such program found outside the
// program's own processes, if any.
std::string other_webkit_user(pid_t program) {
    const std::vector<pid_t> own = process_tree(program);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string number = entry.path().filename();
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(number));
        if (std::find(own.begin(), own.end(), pid) != own.end()) continue;
        std::ifstream maps(entry.path() / "maps");
        std::string line;
        while (std::getline(maps, line))
            if (line.find("libwebkit2gtk-") != std::string::npos) return process_name(pid) + " (" + number + ")";
    }
    return {};
}

Run run_locks(const fs::path& home, const std::string& kind, bool from_panel, bool covered, std::ofstream* trace) {
    Run r;
    const std::string settings = std::string(R"({"durationSecs":60,"deviceIds":[],"coverScreen":)") +
                                 (covered ? "true" : "false") + R"(,"showKeys":true,"sound":false})";
    const InTray started = start_in_tray(QK_PROGRAM, QK_WEB_STORAGE, home, settings);
    if (!started.failure.empty()) {
        r.failure = started.failure;
        return r;
    }
    const Process& program = *started.program;
    const int locks = kWarmUpLocks + measured_locks(covered);
    for (int n = 0; n < locks; ++n) {
        r.failure = lock_once(started.icon, from_panel, covered);
        if (!r.failure.empty()) return r;
        std::this_thread::sleep_for(kIdleAfterLock);
        // A web process started again after a crash would begin from nothing.
        if (const std::string ended = crash_line(home / "program.err"); !ended.empty()) {
            r.failure = "a web process ended by itself during the run: " + ended;
            return r;
        }
        std::string other = other_webkit_user(program.pid());
        if (!other.empty()) {
            std::fprintf(stderr, "soak: waiting for %s to end: it shares WebKitGTK's pages with the web process\n",
                         other.c_str());
            if (!wait_for([&] { return (other = other_webkit_user(program.pid())).empty(); }, kOthersGoneWithin)) {
                r.failure = "another program used WebKitGTK beside the soak for " +
                            std::to_string(kOthersGoneWithin.count() / 60) + " minutes: " + other;
                return r;
            }
        }
        // Just after a renewal the old process may still be on its way out; read beside the
        // new one, it would form a renewal period of its own.
        Reading reading;
        if (!wait_for([&] { return (reading.web_processes = web_processes(program.pid())).size() == 1; })) {
            r.failure = "after lock " + std::to_string(n + 1) + ", " + std::to_string(reading.web_processes.size()) +
                        " web processes ran for 30 s instead of one";
            return r;
        }
        for (pid_t p : reading.web_processes) {
            const Memory m = memory_of_process(p);
            if (!m.read) {
                r.failure = "the memory of web process " + std::to_string(p) + " could not be read";
                return r;
            }
            reading.web_mb += m.uss_mb;
            reading.web_anon_mb += m.anon_mb;
        }
        const Memory own = memory_of_process(program.pid());
        if (!own.read) {
            r.failure = "the program's memory could not be read";
            return r;
        }
        reading.program_mb = own.uss_mb;
        if (trace) {
            *trace << kind << '\t' << n + 1 << '\t' << reading.web_mb << '\t' << reading.program_mb << '\t'
                   << reading.web_anon_mb;
            for (pid_t p : reading.web_processes) *trace << '\t' << p;
            *trace << std::endl;
        }
        r.readings.push_back(std::move(reading));
    }
    return r;
}

// A renewal period: the readings taken while one web process served the pages.
struct Period {
    std::size_t first = 0;  // the lock it starts with
    std::vector<const Reading*> readings;
};

// The whole renewal periods among the measured locks: runs of readings with the same web
// process that began after the warm-up, with a renewal on either side.
std::vector<Period> whole_periods(const std::vector<Reading>& readings) {
    std::vector<Period> periods;
    std::size_t begin = 0;
    for (std::size_t i = 1; i <= readings.size(); ++i) {
        if (i < readings.size() && readings[i].web_processes == readings[begin].web_processes) continue;
        // [begin, i) is one period; whole when a renewal came before it and after it.
        if (begin > 0 && begin >= static_cast<std::size_t>(kWarmUpLocks) && i < readings.size()) {
            Period p;
            p.first = begin;
            for (std::size_t k = begin; k < i; ++k) p.readings.push_back(&readings[k]);
            periods.push_back(std::move(p));
        }
        begin = i;
    }
    return periods;
}

double mean_of(const Period& p, double Reading::*value) {
    double sum = 0;
    for (const Reading* r : p.readings) sum += r->*value;
    return sum / static_cast<double>(p.readings.size());
}

double peak_of(const Period& p, double Reading::*value) {
    double peak = 0;
    for (const Reading* r : p.readings) peak = std::max(peak, r->*value);
    return peak;
}

// What a lock keeps for good: how much a period's figure (its mean or its peak) rises from one
// whole period to a later one, per lock between their starts: the median of that rise over
// every two whole periods of the run (the Theil-Sen slope). One fresh web process sits a few
// MB above or below the next with no trend, and the program's own heap now and then holds a
// few MB for a dozen locks before it gives them back; the first and the last period alone,
// or a least-squares line, go with whichever of them comes at the ends. The median of the
// rises follows what the periods share.
double growth_per_lock(const std::vector<Period>& periods, double (*figure)(const Period&, double Reading::*),
                       double Reading::*value) {
    std::vector<double> rises;
    for (std::size_t a = 0; a < periods.size(); ++a)
        for (std::size_t b = a + 1; b < periods.size(); ++b)
            rises.push_back((figure(periods[b], value) - figure(periods[a], value)) /
                            static_cast<double>(periods[b].first - periods[a].first));
    return median(std::move(rises));
}

struct Kind {
    const char* name;
    bool from_panel, covered;
};
constexpr Kind kKinds[] = {
    {"tray_islands", false, false}, {"tray_covered", false, true}, {"panel_islands", true, false}, {"panel_covered", true, true}};

bool chosen(const std::string& kind) {
    const char* runs = std::getenv("QK_LOCK_MEMORY_RUNS");
    if (!runs || !*runs) return true;
    const std::string list = std::string(",") + runs + ",";
    return list.find("," + kind + ",") != std::string::npos;
}

void BM_LockMemory(benchmark::State& state) {
    const fs::path data = fs::path(QK_BENCH_DATA) / "lock-memory";
    const char* trace_path = std::getenv("QK_LOCK_MEMORY_TRACE");
    std::ofstream trace_file;
    if (trace_path && *trace_path) trace_file.open(trace_path);
    for (auto _ : state) {
        for (const Kind& k : kKinds) {
            const std::string kind = k.name;
            if (!chosen(kind)) continue;
            Run r = run_locks(data / kind, kind, k.from_panel, k.covered, trace_file.is_open() ? &trace_file : nullptr);
            const std::vector<Period> periods = whole_periods(r.readings);
            if (r.failure.empty() && periods.size() < 2)
                r.failure = "the web process was not renewed often enough to bound it: " + std::to_string(periods.size()) +
                            " whole renewal periods in " + std::to_string(r.readings.size()) + " locks";
            if (!r.failure.empty()) {
                state.SkipWithError((kind + ": " + r.failure).c_str());
                return;
            }
            const Period& first = periods.front();
            const Period& last = periods.back();
            const std::pair<const char*, double Reading::*> sides[] = {{"web", &Reading::web_mb},
                                                                      {"program", &Reading::program_mb}};
            for (const auto& [side, value] : sides) {
                state.counters[kind + "_" + side + "_mean_mb_per_lock"] = growth_per_lock(periods, mean_of, value);
                state.counters[kind + "_" + side + "_peak_mb_per_lock"] = growth_per_lock(periods, peak_of, value);
            }
            state.counters[kind + "_web_first_mean_mb"] = mean_of(first, &Reading::web_mb);
            state.counters[kind + "_web_last_mean_mb"] = mean_of(last, &Reading::web_mb);
            state.counters[kind + "_web_first_peak_mb"] = peak_of(first, &Reading::web_mb);
            state.counters[kind + "_web_last_peak_mb"] = peak_of(last, &Reading::web_mb);
            state.counters[kind + "_periods"] = static_cast<double>(periods.size());
            state.counters[kind + "_locks_per_period"] = static_cast<double>(last.readings.size());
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
    // One run of about two hours: its figures already come from many locks.
    benchmark::RegisterBenchmark("BM_LockMemory", BM_LockMemory)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
