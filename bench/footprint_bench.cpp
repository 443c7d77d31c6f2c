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

#include "program_driver.h"
#include "virtual_desktop.h"

#include <benchmark/benchmark.h>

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

namespace {

namespace fs = std::filesystem;
using namespace qk::bench;
using Clock = std::chrono::steady_clock;

// ---- CPU time -------------------------------------------------------------------------------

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
    const std::unique_ptr<Process> started = start_at_login(QK_PROGRAM, QK_WEB_STORAGE, home, kCoverScreenSettings);
    Process& program = *started;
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
        if (!choose_first_tray_entry(*icon)) {
            r.failure = "the tray menu did not open";
            return r;
        }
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
