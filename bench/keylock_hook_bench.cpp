// Cost of one key event through keyboard_hook_proc with a counting callback. Windows
// gives a low-level hook little time per event; this must stay far below it.
// Budget: median under 2 µs per event.

#include <benchmark/benchmark.h>

#include <atomic>

#include "keylock/hook_thread.h"
#include "keylock/keylock.h"
#include "keylock/virtual_keys.h"

namespace {

using namespace qk::keylock;

void run_events(benchmark::State& state, std::uint32_t message, std::uint32_t vk) {
    std::atomic<std::uint64_t> reports{0};
    auto started = start_hook({}, make_key_callback([&](KeyReport) { reports.fetch_add(1, std::memory_order_relaxed); }));
    if (!started.ok()) {
        state.SkipWithError(keylock_error_text(started.error()).c_str());
        return;
    }
    KBDLLHOOKSTRUCT record{vk, 0x1E, 0, 0, 0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(keyboard_hook_proc(HC_ACTION, message, reinterpret_cast<std::intptr_t>(&record)));
    }
    state.counters["reports"] = static_cast<double>(reports.load());
}

// A letter: labelled and reported to the callback.
void BM_KeyDownReported(benchmark::State& state) { run_events(state, WM_KEYDOWN, 'A'); }
// A release: swallowed without a report.
void BM_KeyUpSwallowed(benchmark::State& state) { run_events(state, WM_KEYUP, 'A'); }

BENCHMARK(BM_KeyDownReported);
BENCHMARK(BM_KeyUpSwallowed);

}  // namespace

BENCHMARK_MAIN();
