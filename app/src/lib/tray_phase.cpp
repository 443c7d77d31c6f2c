// The tray's image and tooltip per lock phase, and whether its menu may take the keyboard.

#include "lib/app_state.h"

namespace qk::app {

std::string_view tray_tooltip(LockPhase phase) {
    switch (phase) {
        case LockPhase::idle: return "Quellkey: keyboard unlocked";
        case LockPhase::arming: return "Quellkey: locking\u2026";
        case LockPhase::locked: return "Quellkey: keyboard locked";
    }
    return "Quellkey: keyboard unlocked";
}

void apply_tray_phase(const runtime::App& app, LockPhase /*decided*/) {
    // Two threads may decide changes in one order and get here in the other. Every change
    // is therefore carried out on the event-loop thread, one after another, and each shows
    // the phase recorded last (not the one it was decided with): whichever runs last
    // shows the newest phase. AppState is taken there only to copy the phase, and is
    // never held while the tray changes.
    auto show_newest = [app] {
        auto& state = app.state<AppState>();
        LockPhase newest;
        {
            std::lock_guard lock(state.mutex);
            newest = state.record.tray_phase;
        }
        const std::optional<runtime::TrayIcon> tray = app.tray_by_id("main");
        if (!tray) return;
        base::ignore_result(tray->set_icon(tray_icon_image(newest != LockPhase::idle)),
                            "the tray goes only with the loop");
        base::ignore_result(tray->set_tooltip(std::string(tray_tooltip(newest))), "the tray goes only with the loop");
        // The lock takes the keyboard for itself when it engages; from the moment one
        // arms, the menu is worked by the pointer alone, and a menu open now closes and
        // gives the keyboard back.
        base::ignore_result(tray->set_menu_keyboard(newest == LockPhase::idle), "the tray goes only with the loop");
    };
    // Waits for the loop from other threads (as every tray change does); inline on it.
    // When the loop has ended there is no tray left to change.
    base::ignore_result(app.run_on_main_thread_sync(show_newest),
                        "when the loop has ended there is no tray left to change");
}

}  // namespace qk::app
