#include "lib/session.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/caught.hpp"
#include "keylock/error.h"
#include "lib/fatal.h"
#include "lib/system_status.h"
#include "runtime/clock.hpp"
#include "runtime/geometry.hpp"
#include "shell/islands.h"
#include "shell/panel.h"

namespace qk::app {

namespace {

using runtime::App;

AppState& app_state(const App& app) { return app.state<AppState>(); }

// How many closed pages the web process may have kept before the pages move to a new one.
// The web engine keeps part of each page a process has shown for as long as that process
// lives (measured over 50 locks on two monitors: 1.8 MB a lock with the islands, 2.9 MB a
// covered lock), and a new process pays again for what the first page of each kind loads
// (its files, faces, code and compositing: each overlay of a covered lock costs about 19 MB
// in a new process against 9 MB in one that has shown overlays before). Sixteen pages (eight
// locks with the islands on two monitors, a few covered ones) bound what is kept, and most
// locks still find the process warm.
constexpr std::size_t kClosedPagesBeforeRenewal = 16;

// Once a lock's windows have gone, the pages that stay (the hidden panel) load again in a new
// process as soon as nothing shows, and the old process ends with what it kept. Never while
// a lock's windows show: its countdown would start late. The next lock's windows join the
// new process.
void renew_pages_after_the_lock(const App& app) {
    base::ignore_result(app.renew_pages_when_hidden(kClosedPagesBeforeRenewal),
                        "fails only once the loop has ended: no page is left");
}

void apply_tray_change(const App& app, std::optional<LockPhase> change) {
    if (change) apply_tray_phase(app, *change);
}

void close_overlays(const App& app) {
    for (const std::string& label : app.window_labels()) {
        // Closing does not wait; one that went meanwhile is simply not there to close.
        if (label.starts_with(OVERLAY_LABEL_PREFIX))
            base::ignore_result(runtime::Window(app, label).close(), "one that went meanwhile is not there to close");
    }
}

void open_overlays(const App& app) {
    runtime::Result<std::vector<runtime::Monitor>> listed = app.monitors();
    const std::vector<runtime::Monitor> monitors = listed ? std::move(listed).value() : std::vector<runtime::Monitor>{};
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        runtime::Result<runtime::Window> built = app.build_window(overlay_window(i, monitors[i]));
        if (!built) std::fprintf(stderr, "could not open overlay on monitor %zu: %s\n", i, built.error().text.c_str());
    }
}

// Hides the islands of the session that ended as `generation`, checked and carried out
// in one step on the loop, and only while no newer session has begun: one that begins
// on the loop (start_lock, a tray lock) after the end changed the record but before the
// islands are hidden keeps its arming islands. With them the lock's last windows go, so the
// pages may be renewed from here on; a panel opened again for the lock's error is shown
// first, in the same step, so the renewal waits for it instead of delaying it.
void hide_ended_sessions_islands(const App& app, std::uint64_t generation, bool open_panel_too = false) {
    base::ignore_result(app.run_on_main_thread_sync([&app, generation, open_panel_too] {
        AppState& state = app_state(app);
        bool hide = false;
        {
            std::lock_guard lock(state.mutex);
            hide = state.record.generation == generation && state.record.phase == LockPhase::idle;
        }
        if (hide) hide_islands(app);
        if (open_panel_too) open_panel(app);
        if (hide) renew_pages_after_the_lock(app);
    }), "fails only once the loop has ended: no island is left");
}

}  // namespace

runtime::WindowBuilder overlay_window(std::size_t index, const runtime::Monitor& monitor) {
    // The runtime only lists monitors with a usable scale; should one slip through, the
    // monitor is still covered, in physical pixels.
    const double scale = runtime::is_valid_scale_factor(monitor.scale_factor) ? monitor.scale_factor : 1.0;
    runtime::WindowBuilder builder;
    builder.label = std::string(OVERLAY_LABEL_PREFIX) + std::to_string(index);
    builder.page = "overlay.html";
    builder.title = "Quellkey: keyboard locked";
    builder.position = runtime::LogicalPosition{monitor.position.x / scale, monitor.position.y / scale};
    builder.inner_size = runtime::LogicalSize{monitor.size.width / scale, monitor.size.height / scale};
    builder.visible = true;
    builder.decorations = false;
    builder.transparent = false;
    builder.always_on_top = true;
    builder.skip_taskbar = true;
    builder.resizable = false;
    builder.focused = index == 0;
    builder.visible_on_all_workspaces = true;
    return builder;
}

runtime::Result<LockState> begin_lock(const App& app, std::optional<std::uint64_t> duration_secs,
                                      std::uint64_t arm_delay_ms, std::vector<std::string> device_ids,
                                      bool cover_screen) {
    AppState& state = app_state(app);
    LockState reply;
    std::optional<LockPhase> tray;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state.mutex);
        SessionRecord& record = state.record;
        if (record.phase != LockPhase::idle) return runtime::fail("A lock is already running");
        record.generation += 1;
        record.phase = LockPhase::arming;
        record.error.reset();
        record.keys_ignored = 0;
        record.arming_deadline =
            runtime::now() + std::chrono::milliseconds(std::min(arm_delay_ms, MAX_ARM_DELAY_MS));
        if (duration_secs) {
            record.duration = std::chrono::seconds(std::min(*duration_secs, MAX_DURATION_SECS));
        } else {
            record.duration.reset();
        }
        // The previous list comes back in `device_ids` and is released after the lock.
        std::swap(record.device_ids, device_ids);
        record.cover_screen = cover_screen;
        reply = lock_snapshot(record);
        tray = broadcast_lock_state(app, record);
        generation = record.generation;
    }
    apply_tray_change(app, tray);
    hide_panel(app);
    show_islands(app, IslandMode::arming);
    start_detached([app, generation] { lock_timer(app, generation); }, "start the session timer", "lock-timer");
    return reply;
}

void tray_quick_lock(const App& app, std::optional<std::uint64_t> seconds) {
    AppState& state = app_state(app);
    std::vector<std::string> device_ids;
    bool cover_screen = false;
    {
        std::lock_guard lock(state.mutex);
        device_ids = state.record.prefs.device_ids;
        cover_screen = state.record.prefs.cover_screen;
    }
    runtime::Result<LockState> begun =
        begin_lock(app, seconds, QUICK_LOCK_ARM_DELAY_MS, std::move(device_ids), cover_screen);
    if (!begun) std::fprintf(stderr, "tray lock: %s\n", begun.error().text.c_str());
}

void lock_timer(App app, std::uint64_t generation) {
    do {
        runtime::sleep_for(LOCK_TIMER_TICK);
    } while (lock_timer_tick(app, generation));
}

bool lock_timer_tick(const App& app, std::uint64_t generation) {
    AppState& state = app_state(app);
    std::unique_lock lock(state.mutex);
    SessionRecord& record = state.record;
    if (record.generation != generation) return false;
    const TimePoint now = runtime::now();
    switch (record.phase) {
        case LockPhase::idle:
            return false;
        case LockPhase::arming:
            if (record.arming_deadline && now >= *record.arming_deadline) {
                lock.unlock();
                engage_lock(app, generation);
                return true;  // the next tick sees the new phase
            }
            break;
        case LockPhase::locked:
            if (record.locked_since && record.duration && now - *record.locked_since >= *record.duration) {
                lock.unlock();
                end_lock(app, std::nullopt);
                return false;
            }
            break;
    }
    const std::optional<LockPhase> tray = broadcast_lock_state(app, record);
    lock.unlock();
    apply_tray_change(app, tray);
    return true;
}

void engage_lock(const App& app, std::uint64_t generation) {
    AppState& state = app_state(app);
    std::vector<std::string> device_ids;
    {
        std::lock_guard lock(state.mutex);
        state.record.keys_ignored = 0;
        device_ids = state.record.device_ids;
    }

    // May take up to 3 s: no lock is held.
    auto started = keylock::start_hook(device_ids, session_key_callback(app));
    if (!started) {
        // A start that fails after its session was cancelled still shows its error, but
        // it must not end a newer session the user began meanwhile.
        bool newer_session = false;
        {
            std::lock_guard lock(state.mutex);
            newer_session = state.record.generation != generation && state.record.phase != LockPhase::idle;
        }
        if (!newer_session) {
            end_lock(app, "Couldn't lock the keyboard: " + keylock::keylock_error_text(started.error()));
        }
        return;
    }

    // Released after the lock: the new handle of a session that was ended while the
    // engine started (the keyboard goes back at once and nothing is opened), or a handle
    // that was somehow still stored.
    std::optional<keylock::KeylockHandle> released;
    std::optional<LockPhase> tray;
    bool engaged = false;
    bool cover_screen = false;
    {
        std::lock_guard lock(state.mutex);
        SessionRecord& record = state.record;
        if (record.phase == LockPhase::arming && record.generation == generation) {
            released = std::exchange(record.handle, std::move(started).value());
            record.phase = LockPhase::locked;
            record.arming_deadline.reset();
            record.locked_since = runtime::now();
            cover_screen = record.cover_screen;
            tray = broadcast_lock_state(app, record);
            engaged = true;
        } else {
            released.emplace(std::move(started).value());
        }
    }
    released.reset();
    if (!engaged) return;
    apply_tray_change(app, tray);
    // The windows of the locked phase are opened in one step on the event loop, and only
    // while this session is still the locked one. An unlock that came in meanwhile has
    // already closed the overlays (or shown its own islands); windows opened after it
    // would cover the screen of an unlocked machine for good. end_lock changes the
    // generation before it touches any window, so whichever step runs second on the loop
    // sees the other's result.
    base::ignore_result(app.run_on_main_thread_sync([app, generation, cover_screen] {
        {
            AppState& state = app_state(app);
            std::lock_guard lock(state.mutex);
            if (state.record.generation != generation || state.record.phase != LockPhase::locked) return;
        }
        if (!cover_screen) {
            show_islands(app, IslandMode::locked);
            return;
        }
        hide_islands(app);
        open_overlays(app);
    }), "fails only once the loop has ended: no screen is left to cover");
}

void end_lock(const App& app, std::optional<std::string> error) {
    AppState& state = app_state(app);
    std::optional<keylock::KeylockHandle> handle;
    std::optional<LockPhase> tray;
    LockPhase old_phase = LockPhase::idle;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state.mutex);
        SessionRecord& record = state.record;
        old_phase = record.phase;
        record.generation += 1;
        record.phase = LockPhase::idle;
        record.arming_deadline.reset();
        record.locked_since.reset();
        if (error) {
            SYSTEM_REFRESH_REQUESTED.store(true);
            record.error = *error;
        } else {
            record.error.reset();
        }
        handle = std::exchange(record.handle, std::nullopt);
        tray = broadcast_lock_state(app, record);
        generation = record.generation;
    }
    apply_tray_change(app, tray);
    handle.reset();  // stops the engine and waits for the hook thread
    // The lock's windows change over in one step on the loop: the screen is never left
    // empty halfway, which the pages' renewal, waiting for nothing to show, would take for
    // the lock's end and so delay the windows that follow.
    const bool afterglow = !error && old_phase == LockPhase::locked;
    bool glowing = false;
    base::ignore_result(app.run_on_main_thread_sync([&app, &glowing, afterglow, generation, with_error = error.has_value()] {
        close_overlays(app);
        if (!afterglow) {
            hide_ended_sessions_islands(app, generation, with_error);
            return;
        }
        // A second end of the same lock (time up and the chord together) may have come in
        // while this one waited for the hook thread, and already hidden the islands; a new
        // session may have begun. Either way this end's islands are no longer wanted, and
        // its after-glow, bound to a generation that has passed, would never hide them.
        {
            AppState& state = app_state(app);
            std::lock_guard lock(state.mutex);
            glowing = state.record.generation == generation && state.record.phase == LockPhase::idle;
        }
        if (glowing) show_islands(app, IslandMode::unlocked);
    }), "fails only once the loop has ended: no window is left");
    if (glowing)
        start_detached([app, generation] { island_afterglow_thread(app, generation); },
                       "start the island after-glow", "island-glow");
}

void unlock(const App& app) {
    start_detached([app] { unlock_thread(app); }, "start the unlock thread", "unlock");
}

void unlock_thread(App app) { end_lock(app, std::nullopt); }

void on_key_swallowed(const App& app, const keylock::KeyReport& report) {
    if (std::holds_alternative<keylock::KeyReport::UnlockChord>(report.value)) {
        // Ending the lock waits for this very thread, so it happens on another one.
        unlock(app);
        return;
    }
    const auto& key = std::get<keylock::KeyReport::Key>(report.value);
    AppState& state = app_state(app);
    {
        std::lock_guard lock(state.mutex);
        state.record.keys_ignored += 1;
    }
    base::ignore_result(app.emit("key-swallowed", runtime::Json{{"label", key.label}}),
                        "fails only once the loop has ended: no page is left");
}

keylock::KeyCallback session_key_callback(const App& app) {
    return keylock::make_key_callback([app](keylock::KeyReport report) {
        // Runs inside the hook procedure: nothing may be thrown back into it. A key that
        // cannot be sent (out of memory) is not shown, only told.
        try {
            on_key_swallowed(app, report);
        } catch (...) {
            base::report_caught("showing a swallowed key");
        }
    });
}

void island_afterglow_thread(App app, std::uint64_t generation) {
    runtime::sleep_for(ISLAND_AFTERGLOW);
    hide_ended_sessions_islands(app, generation);
}

}  // namespace qk::app
