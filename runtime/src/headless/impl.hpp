#pragma once
// The headless runtime's state, shared by its source files, and the shapes of its calls:
// every call is logged and may be made to fail, and runs on the loop thread as it would
// in the real runtime.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/numbers.hpp"
#include "runtime/error_texts.hpp"
#include "runtime/headless.hpp"
#include "runtime/services.hpp"
#include "runtime/task_threads.hpp"

namespace qk::runtime::headless {

using texts::kLoopEnded;
using texts::tray_missing;
using texts::window_missing;

using base::round_to_i32;

struct Headless::Impl {
    AppConfiguration config;
    Options opts;
    Services services;
    SetupHook setup;
    Dispatcher dispatcher;
    std::shared_ptr<TaskThreads> loop;
    std::shared_ptr<TaskThreads> pool;
    std::weak_ptr<Headless> self;

    struct Failure {
        Op op;
        std::optional<std::string> target;
        std::string text;
    };

    mutable std::mutex m;
    mutable std::condition_variable exit_cv;
    std::vector<std::string> window_order;  // creation order
    std::map<std::string, WindowRecord, std::less<>> windows;
    // Windows whose close was asked for and has not run yet, by a number of their own:
    // their labels are free at once, so the queued close can only end the window it was
    // asked for, never a newer one of the same label.
    struct Closing {
        std::string label;
        WindowRecord record;
    };
    std::map<std::uint64_t, Closing> closing;
    std::uint64_t next_closing = 1;
    std::map<std::string, TrayRecord, std::less<>> trays;
    std::vector<Monitor> monitors;
    std::optional<std::size_t> primary;
    Theme theme = Theme::light;
    std::vector<Failure> failures;
    std::vector<Call> calls;
    std::vector<Emission> emissions;
    std::function<void(const Emission&)> emission_hook;
    std::optional<int> exit_code;
    bool restart = false;
    std::optional<std::string> setup_error;
    std::uint64_t next_listener = 1;
    PageListenHandler on_page_listen;
    // Renewal, by the real runtime's rule (renew_pages_soon).
    std::size_t pages_closed = 0;
    bool renewal_due = false;
    std::size_t renew_after_closed = 0;
    std::uint64_t next_wait = 1;  // numbers the bounds of shows that wait for a page

    // Logs the call and answers the failure set for it, if any. Takes the lock.
    Status note(Op op, std::string_view target, Json detail = nullptr) {
        std::lock_guard lock(m);
        return note_locked(op, target, std::move(detail));
    }
    Status note_locked(Op op, std::string_view target, Json detail) {
        calls.push_back(Call{op, std::string(target), std::move(detail), loop && loop->on_own_thread()});
        for (const auto& f : failures)
            if (f.op == op && (!f.target || *f.target == target)) return fail(f.text);
        return Status::success();
    }

    // Lock held.
    double scale_at_physical(double x, double y) const {
        for (const auto& mon : monitors)
            if (monitor_contains(mon, x, y) && is_valid_scale_factor(mon.scale_factor)) return mon.scale_factor;
        if (primary && *primary < monitors.size() && is_valid_scale_factor(monitors[*primary].scale_factor))
            return monitors[*primary].scale_factor;
        return 1.0;
    }
    // A logical point belongs to the monitor whose own scale puts it inside that monitor.
    PhysicalPosition to_physical(LogicalPosition p) const {
        for (const auto& mon : monitors) {
            if (!is_valid_scale_factor(mon.scale_factor)) continue;
            double x = p.x * mon.scale_factor, y = p.y * mon.scale_factor;
            if (monitor_contains(mon, x, y)) return {round_to_i32(x), round_to_i32(y)};
        }
        double s = scale_at_physical(p.x, p.y);
        return runtime::to_physical(p, s);
    }
    std::optional<Monitor> primary_locked() const {
        if (primary && *primary < monitors.size()) return monitors[*primary];
        return std::nullopt;
    }
};

// Runs `f` on the loop thread and waits; inline when already there.
template <class R, class F>
R forward(TaskThreads& loop, F f) {
    static_assert(std::is_same_v<runtime::TaskResult<R>, R>, "forwarded calls return a Status or Result");
    if (loop.on_own_thread()) return f();
    auto slot = std::make_shared<runtime::detail::WaitSlot<R>>();
    loop.post(runtime::detail::make_waited_task<R>(std::move(f), slot));
    return runtime::detail::wait_for(slot, kLoopEnded);
}

// The common shape of a forwarded window call: log it, honour a set failure, find the
// window, act on it under the lock.
template <class R, class F>
R window_call(Headless::Impl& d, Op op, std::string_view label, Json detail, F act) {
    std::lock_guard lock(d.m);
    if (auto st = d.note_locked(op, label, std::move(detail)); !st) return R(fail(st.error()));
    auto it = d.windows.find(label);
    if (it == d.windows.end()) return R(fail(window_missing(label)));
    return act(it->second);
}

// ---- windows.cpp ----
// Lock not held. When a renewal is due, checks on a turn of the loop of its own whether it
// may happen now and carries it out.
void renew_pages_soon(Headless::Impl& d, const std::shared_ptr<Headless>& h);
// Lock held. A show or focus asked for while the window's page loads again (show_when_loaded
// and focus_when_loaded set): it waits for the page, and for kShowWaitsForLoadAtMost at most
// from the first request that waits.
void wait_for_page(Headless::Impl& d, const std::shared_ptr<Headless>& h, const std::string& label, WindowRecord& w);
// Lock held. The window's page has loaded again (or was waited for long enough): a show asked
// for meanwhile happens now; true when it asked for the focus too.
bool page_loaded_again(WindowRecord& w);

// ---- events.cpp ----
// Queues a window's event handler on the loop, as a real loop delivers events after the
// call that caused them.
void queue_window_event(const std::shared_ptr<Headless>& h, TaskThreads& loop, std::string label,
                        WindowEvent event);
// Lock not held. Moves the focus to `label` (none: away from every window) and queues
// the focus events a window system would send.
void move_focus(Headless::Impl& d, const std::shared_ptr<Headless>& h, const std::optional<std::string>& label);

}  // namespace qk::runtime::headless
