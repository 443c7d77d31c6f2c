/*
 * Turns the shared session record into what the pages see. lock_snapshot derives millisecond times
 * from the record at one instant, and ordered writes them in a fixed key order for both the text
 * and the JSON value. broadcast_lock_state emits that snapshot and tells the caller whether the
 * tray must change. The command bodies take the AppState mutex only for their one read or write.
 */
#include "lib/app_state.h"

#include <algorithm>
#include <utility>

namespace qk::app {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Whole milliseconds of a non-negative span, the remainder dropped.
std::uint64_t whole_ms(Duration span) {
    // A span at or below zero, such as an arming deadline already passed, gives 0 instead of a
    // negative count cast to unsigned.
    if (span <= Duration::zero()) return 0;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(span).count());
}

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    // An absent field becomes JSON null, so every key is always written.
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Insertion-ordered, so the text keeps the pages' key order.
nlohmann::ordered_json ordered(const LockState& state) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["phase"] = lock_phase_text(state.phase);
    out["armingMsLeft"] = or_null(state.arming_ms_left);
    out["remainingMs"] = or_null(state.remaining_ms);
    out["totalMs"] = or_null(state.total_ms);
    out["keysIgnored"] = state.keys_ignored;
    out["error"] = or_null(state.error);
    return out;
}

}  // namespace

std::string_view lock_phase_text(LockPhase phase) {
    switch (phase) {
        case LockPhase::idle: return "idle";
        case LockPhase::arming: return "arming";
        case LockPhase::locked: return "locked";
    }
    // Reached only for a value outside the three enumerators.
    return "idle";
}

std::string lock_state_json(const LockState& state) { return ordered(state).dump(); }

runtime::Json lock_state_value(const LockState& state) { return runtime::Json(ordered(state)); }

LockState lock_snapshot(const SessionRecord& record, TimePoint now) {
    LockState state;
    state.phase = record.phase;
    if (record.arming_deadline) state.arming_ms_left = whole_ms(*record.arming_deadline - now);
    if (record.locked_since && record.duration) {
        // Clamped, so a now earlier than locked_since counts as no time elapsed.
        const Duration elapsed = std::max(now - *record.locked_since, Duration::zero());
        const Duration total = *record.duration;
        // Once the timer has run out the remainder stays 0; a 60 s lock entered 10.4 s ago gives
        // whole_ms(49.6 s) = 49600.
        state.remaining_ms = elapsed <= total ? whole_ms(total - elapsed) : 0;
    }
    // Seconds times 1000, so a 60 s lock gives 60000 however much has elapsed.
    if (record.duration) state.total_ms = static_cast<std::uint64_t>(record.duration->count()) * 1000;
    state.keys_ignored = record.keys_ignored;
    state.error = record.error;
    return state;
}

LockState lock_snapshot(const SessionRecord& record) { return lock_snapshot(record, runtime::now()); }

std::optional<LockPhase> broadcast_lock_state(const runtime::App& app, SessionRecord& record) {
    // Emission never waits for the event loop, so it may happen under the lock; that keeps
    // the events in the order of the changes.
    base::ignore_result(app.emit("lock-state", lock_state_value(lock_snapshot(record))),
                        "fails only once the loop has ended: no page is left");
    // The tray already shows this phase, so the caller has nothing to apply.
    if (record.phase == record.tray_phase) return std::nullopt;
    record.tray_phase = record.phase;
    return record.phase;
}

LockState get_state(AppState& state) {
    std::lock_guard lock(state.mutex);
    return lock_snapshot(state.record);
}

void set_prefs(AppState& state, std::vector<std::string> device_ids, bool cover_screen,
               std::optional<std::uint64_t> duration_secs) {
    // The new preferences are built before the lock is taken, so only the swap happens under it.
    LockPrefs prefs{duration_secs, std::move(device_ids), cover_screen};
    {
        std::lock_guard lock(state.mutex);
        std::swap(state.record.prefs, prefs);
    }
    // The old preferences are released here, after the lock.
}

bool is_idle(AppState& state) {
    std::lock_guard lock(state.mutex);
    return state.record.phase == LockPhase::idle;
}

}  // namespace qk::app
