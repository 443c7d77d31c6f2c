// The bridge between a page and the native side on the real runtime (WebKitGTK):
//   BM_InvokeRoundTrip   a page's invoke of a native command until its reply is back in
//                        the page (timed natively between two calls the page makes one
//                        after the other, so it is exactly one round trip);
//   BM_EventToListener   a native emission until the page's listener has run (timed until
//                        the listener's acknowledgement reaches the native side, so an
//                        upper bound).
// Budget: median of each under 2 ms (the "median_ms" counter).
// Needs an X display; without DISPLAY it runs itself on a virtual desktop (vdesk.sh).

#include "virtual_desktop.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>

#include "runtime/assets.hpp"
#include "runtime/gtk.hpp"

using namespace qk::runtime;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kPage = R"QK(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/bench.js"></script></head><body>bench</body></html>)QK";

const char* const kJs = R"QK(const rt = window.__QK_RUNTIME__;
rt.listen('go', async () => { await rt.invoke('ping', {}); await rt.invoke('ping', {}); });
rt.listen('bench', () => { rt.invoke('ack', {}); });
rt.invoke('ready', {});
)QK";

struct Arrivals {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Clock::time_point> pings, acks;
    bool ready = false;
};
Arrivals g_arrivals;

std::shared_ptr<gtk::Gtk> bench_runtime() {
    static std::shared_ptr<gtk::Gtk> rt = [] {
        AppConfiguration c;
        c.product_name = "Quellkey";
        c.version = "1.1.0";
        c.identifier = "app.quellkey.bench";
        c.csp = "default-src 'self'";
        c.assets = make_asset_table({{"/index.html", kPage}, {"/bench.js", kJs}});
        CommandGrant g;
        g.windows.push_back(*compile_glob("main"));
        for (const char* k : {"plugin:event|listen", "plugin:event|unlisten"}) c.grants.allowed[k] = {g};
        AppBuilder b;
        b.dispatcher = [](CommandRequest r, Responder out) {
            auto now = Clock::now();
            const std::string name = std::move(r.name);
            {
                std::lock_guard lock(g_arrivals.m);
                if (name == "ping") g_arrivals.pings.push_back(now);
                else if (name == "ack") g_arrivals.acks.push_back(now);
                else if (name == "ready") g_arrivals.ready = true;
                else return false;
            }
            g_arrivals.cv.notify_all();
            out.resolve(nullptr);
            return true;
        };
        b.setup = [](App app) -> Status {
            WindowBuilder w;
            w.label = "main";
            w.inner_size = {200, 100};
            w.focused = false;
            return app.build_window(std::move(w)).status();
        };
        // The web views' data stays in the build folder, reused by every run.
        gtk::Options o;
        o.data_home = o.config_home = std::filesystem::path(QK_BENCH_DATA);
        auto started = gtk::Gtk::start(std::move(b), std::move(c), o);
        if (!started) {
            std::fprintf(stderr, "the runtime did not start: %s\n", started.error().text.c_str());
            std::exit(1);
        }
        std::unique_lock lock(g_arrivals.m);
        if (!g_arrivals.cv.wait_for(lock, std::chrono::seconds(30), [] { return g_arrivals.ready; })) {
            std::fprintf(stderr, "the page did not come up\n");
            std::exit(1);
        }
        return *started;
    }();
    return rt;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Waits until `list` holds `n` entries; the time of the last one.
Clock::time_point wait_count(std::vector<Clock::time_point>& list, std::size_t n) {
    std::unique_lock lock(g_arrivals.m);
    g_arrivals.cv.wait(lock, [&] { return list.size() >= n; });
    return list[n - 1];
}

void report(benchmark::State& state, const std::vector<double>& ms) {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    state.counters["median_ms"] = median(ms);
    state.counters["p95_ms"] = sorted.empty() ? 0 : sorted[sorted.size() * 95 / 100];
}

void BM_InvokeRoundTrip(benchmark::State& state) {
    auto rt = bench_runtime();
    std::vector<double> ms;
    for (auto _ : state) {
        std::size_t base;
        {
            std::lock_guard lock(g_arrivals.m);
            base = g_arrivals.pings.size();
        }
        qk::base::ignore_result(rt->emit_to("main", "go", nullptr), "the page's arrival report is what is measured");
        auto first = wait_count(g_arrivals.pings, base + 1);
        auto second = wait_count(g_arrivals.pings, base + 2);
        double s = std::chrono::duration<double>(second - first).count();
        state.SetIterationTime(s);
        ms.push_back(s * 1000);
    }
    report(state, ms);
}
BENCHMARK(BM_InvokeRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

void BM_EventToListener(benchmark::State& state) {
    auto rt = bench_runtime();
    std::vector<double> ms;
    for (auto _ : state) {
        std::size_t base;
        {
            std::lock_guard lock(g_arrivals.m);
            base = g_arrivals.acks.size();
        }
        auto sent = Clock::now();
        qk::base::ignore_result(rt->emit_to("main", "bench", nullptr), "the page's arrival report is what is measured");
        auto acked = wait_count(g_arrivals.acks, base + 1);
        double s = std::chrono::duration<double>(acked - sent).count();
        state.SetIterationTime(s);
        ms.push_back(s * 1000);
    }
    report(state, ms);
}
BENCHMARK(BM_EventToListener)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
        // No display: run again on a virtual desktop of its own.
        qk::bench::run_again_on_virtual_desktop(QK_VDESK, {"--no-tray"}, argc, argv);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(nullptr);
    std::_Exit(0);  // the runtime's threads are still running
}
