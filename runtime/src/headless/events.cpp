// Events: what the program emits to the pages, and the window events the headless window
// system queues on the loop.

#include "impl.hpp"

namespace qk::runtime::headless {

namespace {

// The hook is copied under the lock and called after it is released, so a hook may call back into
// the Headless, which takes the same mutex, and a hook replaced meanwhile does not affect this
// call.
void run_emission_hook(Headless::Impl& d, const Emission& emission) {
    std::function<void(const Emission&)> hook;
    {
        std::lock_guard lock(d.m);
        hook = d.emission_hook;
    }
    if (hook) hook(emission);
}

}  // namespace

// The hook runs before the call is logged and checked, so it sees the emission even when a failure
// set with fail_on makes emit fail and nothing is recorded.
Status Headless::emit(std::string_view event, const Json& payload) {
    Emission emission{std::nullopt, std::string(event), payload};
    run_emission_hook(*impl_, emission);
    std::lock_guard lock(impl_->m);
    if (auto st = impl_->note_locked(Op::emit, "", Json{{"event", event}}); !st) return st;
    impl_->emissions.push_back(std::move(emission));
    return Status::success();
}

// The label is not checked against the windows; an emission to a label with no window is still
// passed to the hook and recorded.
Status Headless::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    Emission emission{std::string(label), std::string(event), payload};
    run_emission_hook(*impl_, emission);
    std::lock_guard lock(impl_->m);
    if (auto st = impl_->note_locked(Op::emit_to, label, Json{{"event", event}}); !st) return st;
    impl_->emissions.push_back(std::move(emission));
    return Status::success();
}

// There is only one hook: a new one replaces the old, and an empty function turns the hook off.
void Headless::on_emission(std::function<void(const Emission&)> hook) {
    std::lock_guard lock(impl_->m);
    impl_->emission_hook = std::move(hook);
}

// The task holds only a weak reference, so queued events do not keep the Headless alive, and
// nothing runs once it is gone. The handler is looked up when the task runs, so it is whatever
// handler is set by then, and a window closed in the meantime gets no call.
void queue_window_event(const std::shared_ptr<Headless>& h, TaskThreads& loop, std::string label, WindowEvent event) {
    std::weak_ptr<Headless> weak = h;
    loop.post([weak, label = std::move(label), event] {
        auto self = weak.lock();
        if (!self) return;
        if (auto rec = self->window(label); rec && rec->builder.on_window_event)
            rec->builder.on_window_event(Window(self->app(), label), event);
    });
}

// Under the lock, every window's focused flag is set to whether it is the target, and only the
// windows whose flag changed are kept. An empty label unfocuses every window. The events are
// queued after the lock is released.
void move_focus(Headless::Impl& d, const std::shared_ptr<Headless>& h, const std::optional<std::string>& label) {
    std::vector<std::pair<std::string, bool>> changes;
    {
        std::lock_guard lock(d.m);
        for (auto& [l, w] : d.windows) {
            bool want = label && l == *label;
            if (w.focused != want) {
                w.focused = want;
                changes.emplace_back(l, want);
            }
        }
    }
    // Losses first, then the gain, as window systems report them.
    for (bool gained : {false, true})
        for (auto& [l, f] : changes)
            if (f == gained) {
                // Each change becomes one focused event carrying the new flag, delivered later on
                // the loop.
                WindowEvent e;
                e.kind = WindowEvent::Kind::focused;
                e.focused = f;
                queue_window_event(h, *d.loop, l, e);
            }
}

}  // namespace qk::runtime::headless
