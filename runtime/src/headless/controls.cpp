// What tests use to steer the headless runtime and read back what it was asked: set
// monitors, themes and failures, and the logged calls, emissions and records.

#include "impl.hpp"

namespace qk::runtime::headless {

// Gives each Op the lowercase name used when calls are reported. The trailing return covers a
// value outside the listed enumerators, which a switch over an enum can still be handed.
const char* op_name(Op op) {
    switch (op) {
        case Op::build_window: return "build_window";
        case Op::show: return "show";
        case Op::hide: return "hide";
        case Op::close: return "close";
        case Op::focus: return "focus";
        case Op::unminimize: return "unminimize";
        case Op::set_size: return "set_size";
        case Op::set_position: return "set_position";
        case Op::is_visible: return "is_visible";
        case Op::scale_factor: return "scale_factor";
        case Op::outer_size: return "outer_size";
        case Op::theme: return "theme";
        case Op::set_window_event_handler: return "set_window_event_handler";
        case Op::emit: return "emit";
        case Op::emit_to: return "emit_to";
        case Op::listen: return "listen";
        case Op::unlisten: return "unlisten";
        case Op::start_dragging: return "start_dragging";
        case Op::toggle_maximize: return "toggle_maximize";
        case Op::monitors: return "monitors";
        case Op::primary_monitor: return "primary_monitor";
        case Op::monitor_from_point: return "monitor_from_point";
        case Op::build_tray: return "build_tray";
        case Op::set_tray_icon: return "set_tray_icon";
        case Op::set_tray_tooltip: return "set_tray_tooltip";
        case Op::tray_rect: return "tray_rect";
        case Op::set_tray_menu_keyboard: return "set_tray_menu_keyboard";
        case Op::autostart_enable: return "autostart_enable";
        case Op::autostart_disable: return "autostart_disable";
        case Op::autostart_is_enabled: return "autostart_is_enabled";
        case Op::renew_pages: return "renew_pages";
        case Op::pages_renewed: return "pages_renewed";
        case Op::app_data_dir: return "app_data_dir";
        case Op::local_data_dir: return "local_data_dir";
        case Op::exit: return "exit";
        case Op::restart: return "restart";
    }
    return "unknown";
}

// ---- test controls ------------------------------------------------------------------------

void Headless::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
    // Replaces the monitor list and the primary index together under the lock. The index is not
    // checked against the new list here; readers such as primary_locked and scale_at_physical
    // check its range each time they use it.
    std::lock_guard lock(impl_->m);
    impl_->monitors = std::move(monitors);
    impl_->primary = primary;
}

// Failures accumulate in the order they are set. note_locked answers a call with the first one
// whose op matches and whose target is empty or equal to the call's target, so an untargeted
// failure fails every call of that op. The call is still logged before it fails.
void Headless::fail_on(Op op, std::string text, std::optional<std::string> target) {
    std::lock_guard lock(impl_->m);
    impl_->failures.push_back(Impl::Failure{op, std::move(target), std::move(text)});
}

// Drops every set failure; the logged calls and emissions stay.
void Headless::clear_failures() {
    std::lock_guard lock(impl_->m);
    impl_->failures.clear();
}

// An unknown id is ignored without error. The rect stored here is what tray_rect later returns,
// and an empty optional makes tray_rect answer with no rect.
void Headless::set_tray_rect(std::string_view id, std::optional<Rect> rect) {
    std::lock_guard lock(impl_->m);
    if (auto it = impl_->trays.find(id); it != impl_->trays.end()) it->second.rect = std::move(rect);
}

// The labels are copied under the lock and the events are queued after it is released.
// queue_window_event looks each window up again when its task runs, so a window closed in between
// gets no event. The new theme is readable through window_theme at once, before any event is
// delivered.
void Headless::set_theme(Theme theme) {
    std::vector<std::string> labels;
    {
        std::lock_guard lock(impl_->m);
        impl_->theme = theme;
        labels = impl_->window_order;
    }
    for (auto& l : labels) {
        WindowEvent e;
        e.kind = WindowEvent::Kind::theme_changed;
        e.theme = theme;
        queue_window_event(shared_from_this(), *impl_->loop, l, e);
    }
}

// Returns a copy, so the caller can read it while the loop keeps logging.
std::vector<Call> Headless::calls() const {
    std::lock_guard lock(impl_->m);
    return impl_->calls;
}

// Keeps the calls of one op in the order they were logged.
std::vector<Call> Headless::calls(Op op) const {
    std::lock_guard lock(impl_->m);
    std::vector<Call> out;
    for (auto& c : impl_->calls)
        if (c.op == op) out.push_back(c);
    return out;
}

// A copy of every emission, targeted or not, in emission order.
std::vector<Emission> Headless::emissions() const {
    std::lock_guard lock(impl_->m);
    return impl_->emissions;
}

// An emission without a target counts for every label. For example, emit("a"), then
// emit_to("main", "b"), then emit_to("side", "c") gives "a" and "b" for "main".
std::vector<Emission> Headless::emissions_to(std::string_view label) const {
    std::lock_guard lock(impl_->m);
    std::vector<Emission> out;
    for (auto& e : impl_->emissions)
        if (!e.target || *e.target == label) out.push_back(e);
    return out;
}

// Failures, windows, trays and the exit state are left as they are.
void Headless::clear_records() {
    std::lock_guard lock(impl_->m);
    impl_->calls.clear();
    impl_->emissions.clear();
}

// The returned scale factor is recomputed from the current monitors at the window's physical
// position, so a set_monitors after the window was built shows here even though the stored field
// still holds the older value.
std::optional<WindowRecord> Headless::window(std::string_view label) const {
    std::lock_guard lock(impl_->m);
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return std::nullopt;
    WindowRecord w = it->second;
    w.scale_factor = impl_->scale_at_physical(w.position.x, w.position.y);
    return w;
}

std::optional<TrayRecord> Headless::tray(std::string_view id) const {
    std::lock_guard lock(impl_->m);
    auto it = impl_->trays.find(id);
    if (it == impl_->trays.end()) return std::nullopt;
    return it->second;
}

// Empty until exit or restart runs; after that it holds the first code set.
std::optional<int> Headless::exit_code() const {
    std::lock_guard lock(impl_->m);
    return impl_->exit_code;
}

// Returns at once if a code is already set; otherwise waits up to the timeout and returns an empty
// optional if none arrives. The predicate also covers spurious wakeups.
std::optional<int> Headless::wait_for_exit(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->m);
    impl_->exit_cv.wait_for(lock, timeout, [&] { return impl_->exit_code.has_value(); });
    return impl_->exit_code;
}

// Set by restart only; exit leaves it false.
bool Headless::restart_requested() const {
    std::lock_guard lock(impl_->m);
    return impl_->restart;
}

// Holds the setup hook's error text when start's setup failed, and is empty otherwise.
std::optional<std::string> Headless::setup_error() const {
    std::lock_guard lock(impl_->m);
    return impl_->setup_error;
}

}  // namespace qk::runtime::headless
