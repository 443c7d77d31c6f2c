// Cost of the lock session's two hot paths on the headless runtime with a few windows
// open: one tick of the 200 ms session timer while locked (lock, snapshot, "lock-state"
// to every window), and one swallowed key through the hook procedure into the session's
// key callback (count, "key-swallowed" to every window).
// Budget: median under 50 µs each.

#include <benchmark/benchmark.h>

#include <memory>

#include "keylock/hook_thread.h"
#include "keylock/keylock.h"
#include "keylock/virtual_keys.h"
#include "lib/app_state.h"
#include "lib/session.h"
#include "runtime/headless.hpp"

namespace {

using namespace qk;
namespace headless = runtime::headless;

// The headless runtime records every emission; drop them now and then, untimed, so the
// record does not grow for the whole run.
constexpr std::int64_t CLEAR_EVERY = 4096;

struct World {
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    std::shared_ptr<headless::Headless> rt;

    World() {
        runtime::AppBuilder builder;
        builder.manage(state);
        runtime::AppConfiguration config;
        config.identifier = "app.quellkey.desktop";
        headless::Options options;
        options.monitors = {headless::make_monitor(0, 0, 1920, 1080), headless::make_monitor(1920, 0, 2560, 1440, 2.0)};
        rt = headless::Headless::start(std::move(builder), std::move(config), std::move(options));
        // The panel, two overlays and an island: what a covered lock has open.
        for (const char* label : {"main", "overlay-0", "overlay-1", "island-0"}) {
            runtime::WindowBuilder window;
            window.label = label;
            base::ignore_result(rt->app().build_window(window),
                                "without the window the measured start fails on its own");
        }
        // A timed lock in its first minute: every tick broadcasts.
        std::lock_guard lock(state->mutex);
        auto& record = state->record;
        record.phase = app::LockPhase::locked;
        record.tray_phase = app::LockPhase::locked;
        record.locked_since = runtime::now();
        record.duration = std::chrono::seconds(600);
        record.generation = 1;
    }
    ~World() { rt->shutdown(); }

    void clear_now_and_then(benchmark::State& bench, std::int64_t& count) {
        if (++count % CLEAR_EVERY != 0) return;
        bench.PauseTiming();
        rt->clear_records();
        bench.ResumeTiming();
    }
};

void BM_LockTimerTick(benchmark::State& bench) {
    World world;
    const runtime::App app = world.rt->app();
    std::int64_t count = 0;
    for (auto _ : bench) {
        benchmark::DoNotOptimize(app::lock_timer_tick(app, 1));
        world.clear_now_and_then(bench, count);
    }
}

void BM_SwallowedKey(benchmark::State& bench) {
    World world;
    const runtime::App app = world.rt->app();
    auto started = keylock::start_hook({}, app::session_key_callback(app));
    if (!started.ok()) {
        bench.SkipWithError(keylock::keylock_error_text(started.error()).c_str());
        return;
    }
    keylock::KBDLLHOOKSTRUCT record{'A', 0x1E, 0, 0, 0};
    std::int64_t count = 0;
    for (auto _ : bench) {
        benchmark::DoNotOptimize(
            keylock::keyboard_hook_proc(keylock::HC_ACTION, keylock::WM_KEYDOWN, reinterpret_cast<std::intptr_t>(&record)));
        world.clear_now_and_then(bench, count);
    }
    std::lock_guard lock(world.state->mutex);
    bench.counters["keys"] = static_cast<double>(world.state->record.keys_ignored);
}

BENCHMARK(BM_LockTimerTick);
BENCHMARK(BM_SwallowedKey);

}  // namespace

BENCHMARK_MAIN();
