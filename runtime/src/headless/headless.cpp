// The headless runtime: windows, monitors and the tray as records, a real event-loop
// thread and worker pool, every call logged and able to fail on request.

#include "runtime/headless.hpp"

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include "base/numbers.hpp"
#include "runtime/assets.hpp"
#include "runtime/bridge.hpp"
#include "runtime/error_texts.hpp"
#include "runtime/services.hpp"
#include "runtime/task_threads.hpp"

namespace qk::runtime::headless {
namespace fs = std::filesystem;

// Gives each Op the name used when calls are reported; a value not listed gives "unknown".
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
        case Op::autostart_enable: return "autostart_enable";
        case Op::autostart_disable: return "autostart_disable";
        case Op::autostart_is_enabled: return "autostart_is_enabled";
        case Op::app_data_dir: return "app_data_dir";
        case Op::local_data_dir: return "local_data_dir";
        case Op::exit: return "exit";
        case Op::restart: return "restart";
    }
    return "unknown";
}

// The work area starts at the monitor's origin and loses the taskbar's height from the bottom. For
// example, a height of 1080 with a taskbar of 40 leaves 1040. A taskbar as tall as the monitor or
// taller gives a height of 0 instead of wrapping the unsigned value. An empty name leaves the
// monitor's default name.
Monitor make_monitor(int x, int y, unsigned w, unsigned h, double scale, unsigned taskbar, std::string name) {
    Monitor m;
    if (!name.empty()) m.name = std::move(name);
    m.position = {x, y};
    m.size = {w, h};
    m.work_area_position = {x, y};
    m.work_area_size = {w, taskbar < h ? h - taskbar : 0};
    m.scale_factor = scale;
    return m;
}

// One 1920 by 1080 monitor at the origin, at scale 1, with a 1920 by 1040 work area.
Monitor Options::default_monitor() { return make_monitor(0, 0, 1920, 1080, 1.0, 40, "HEADLESS-0"); }

namespace {

using texts::kLoopEnded;
using texts::tray_missing;
using texts::window_missing;

using base::round_to_i32;

// Tags the two coordinates as physical or logical, so the logged detail of set_position shows
// which kind the caller passed.
Json position_json(const Position& p) {
    if (auto* ph = std::get_if<PhysicalPosition>(&p)) return Json{{"physical", {ph->x, ph->y}}};
    auto& lg = std::get<LogicalPosition>(p);
    return Json{{"logical", {lg.x, lg.y}}};
}

}  // namespace

// All the mutable runtime state, guarded by m, with the single loop thread that window and tray
// calls are forwarded to and the worker pool behind spawn.
struct Headless::Impl {
    AppConfiguration config;
    Options opts;
    UserPlaces places;
    StateStore states;
    SetupHook setup;
    Dispatcher dispatcher;
    // One thread; the forwarded calls run here, and the queued window events and close tasks run
    // here too.
    std::shared_ptr<TaskThreads> loop;
    std::shared_ptr<TaskThreads> pool;
    // Weak, so the Impl that the Headless owns holds no strong reference back to it.
    std::weak_ptr<Headless> self;

    // A failure set by fail_on. An empty target matches the call of that op on any target.
    struct Failure {
        Op op;
        std::optional<std::string> target;
        std::string text;
    };

    // Guards every field below. It is mutable so that const readers can lock it.
    mutable std::mutex m;
    // Notified by exit and restart once exit_code is set; wait_for_exit waits on it.
    mutable std::condition_variable exit_cv;
    // Kept in step with windows by build_window, close_window and request_close. set_theme reads
    // it to reach the windows in this order.
    std::vector<std::string> window_order;  // creation order
    // std::less<> lets string_view labels be looked up without building a string.
    std::map<std::string, WindowRecord, std::less<>> windows;
    // Windows whose close was asked for and has not run yet, by a number of their own:
    // their labels are free at once, so the queued close can only end the window it was
    // asked for, never a newer one of the same label.
    struct Closing {
        std::string label;
        WindowRecord record;
    };
    // Keyed by the number from next_closing, not by label, so a window built later under the same
    // label is never touched by the queued close.
    std::map<std::uint64_t, Closing> closing;
    // Only ever incremented, so no two closes share a number.
    std::uint64_t next_closing = 1;
    std::map<std::string, TrayRecord, std::less<>> trays;
    std::vector<Monitor> monitors;
    // An index into monitors; it may be empty or out of range, and each reader checks it.
    std::optional<std::size_t> primary;
    Theme theme = Theme::light;
    std::vector<Failure> failures;
    std::vector<Call> calls;
    std::vector<Emission> emissions;
    std::optional<int> exit_code;
    bool restart = false;
    std::optional<std::string> setup_error;
    // One counter for all windows, so listener ids are unique across windows, not just within one.
    std::uint64_t next_listener = 1;

    // Logs the call and answers the failure set for it, if any. Takes the lock.
    Status note(Op op, std::string_view target, Json detail = nullptr) {
        // For calls made without holding the lock; callers that already hold it use note_locked.
        std::lock_guard lock(m);
        return note_locked(op, target, std::move(detail));
    }
    Status note_locked(Op op, std::string_view target, Json detail) {
        // The call is logged before the failures are checked, so failed calls still show in
        // calls(). The last field records whether the call ran on the loop thread.
        calls.push_back(Call{op, std::string(target), std::move(detail), loop && loop->on_own_thread()});
        // The first matching failure wins, by the order it was set.
        for (const auto& f : failures)
            if (f.op == op && (!f.target || *f.target == target)) return fail(f.text);
        return Status::success();
    }

    // Lock held.
    double scale_at_physical(double x, double y) const {
        // The first monitor containing the point with a valid scale gives the scale; otherwise the
        // primary's scale, if the index is in range and the scale is valid; otherwise 1.0. For
        // example, with a scale-1 monitor at x 0 to 1920 and a scale-2 monitor at x 1920 to 3840,
        // the point (2000, 100) gives 2.0.
        for (const auto& mon : monitors)
            if (monitor_contains(mon, x, y) && is_valid_scale_factor(mon.scale_factor)) return mon.scale_factor;
        if (primary && *primary < monitors.size() && is_valid_scale_factor(monitors[*primary].scale_factor))
            return monitors[*primary].scale_factor;
        return 1.0;
    }
    // A logical point belongs to the monitor whose own scale puts it inside that monitor.
    PhysicalPosition to_physical(LogicalPosition p) const {
        // Each monitor with a valid scale is tried in list order by scaling the point with its own
        // factor, and the first that then contains the point wins. For example, with one 3840 by
        // 2160 monitor at the origin and scale 2, logical (100, 50) becomes (200, 100). Since list
        // order decides, a point that two monitors would accept goes to the earlier one.
        for (const auto& mon : monitors) {
            if (!is_valid_scale_factor(mon.scale_factor)) continue;
            double x = p.x * mon.scale_factor, y = p.y * mon.scale_factor;
            if (monitor_contains(mon, x, y)) return {round_to_i32(x), round_to_i32(y)};
        }
        // When no monitor accepts the point, the logical coordinates are used as if they were
        // physical to pick a scale, which falls back to the primary's scale or 1.0.
        double s = scale_at_physical(p.x, p.y);
        return runtime::to_physical(p, s);
    }
    // Range-checked, so an out-of-range primary index reads as no primary monitor.
    std::optional<Monitor> primary_locked() const {
        if (primary && *primary < monitors.size()) return monitors[*primary];
        return std::nullopt;
    }
};

Headless::Headless() : impl_(std::make_unique<Impl>()) {}

// Stopping and joining here keeps loop and pool tasks from running against an Impl that is being
// destroyed.
Headless::~Headless() { shutdown(); }

// Checks for null because the threads are only created inside start. The loop is stopped before
// the pool.
void Headless::shutdown() {
    if (impl_->loop) impl_->loop->stop_and_join();
    if (impl_->pool) impl_->pool->stop_and_join();
}

// The order matters: the Options fields are read into the Impl before options is moved into opts,
// the threads exist before setup runs, and setup runs on the loop thread while start waits for it.
std::shared_ptr<Headless> Headless::start(AppBuilder builder, AppConfiguration config, Options options) {
    std::shared_ptr<Headless> h(new Headless());
    Impl& d = *h->impl_;
    // The Headless is already owned by a shared_ptr here, so the app() and shared_from_this calls
    // that follow work.
    d.self = h;
    d.config = std::move(config);
    // Copied rather than moved, because options is moved into opts later.
    d.monitors = options.monitors;
    d.primary = options.primary;
    d.theme = options.theme;
    // Reads config_home and data_home from options before it is moved into opts on the next line.
    d.places = user_places(d.config, options.config_home, options.data_home, std::move(builder.autostart_args));
    d.opts = std::move(options);
    d.setup = std::move(builder.setup);
    d.dispatcher = std::move(builder.dispatcher);
    // Each value the builder registered goes into the state store under its type.
    for (auto& [type, value] : builder.states) d.states.put(type, std::move(value));
    d.loop = TaskThreads::start(1, "headless-loop");
    d.pool = TaskThreads::start(d.opts.workers, "worker");
    // A failed setup is recorded, printed to stderr and ends with exit(1), which stops both
    // threads; the handle is still returned so a test can read setup_error and exit_code.
    if (d.setup) {
        App app = h->app();
        // Blocks until the setup hook has run on the loop thread and returns its Status.
        Status outcome = app.run_on_main_thread_sync([&d, app] { return d.setup(app); });
        if (!outcome) {
            {
                std::lock_guard lock(d.m);
                d.setup_error = outcome.error();
            }
            std::fprintf(stderr, "%s\n", texts::setup_failed(outcome.error()).c_str());
            h->exit(1);
        }
    }
    return h;
}

// Needs the Headless to be owned by a shared_ptr, which start guarantees.
App Headless::app() { return App(shared_from_this()); }

// ---- forwarding -------------------------------------------------------------------

namespace {
// Runs `f` on the loop thread and waits; inline when already there.
template <class R, class F>
R forward(TaskThreads& loop, F f) {
    // On the loop thread the call runs inline, since posting to the loop and waiting on it from
    // that same thread would never finish. Elsewhere it posts a task that fills a shared slot and
    // waits on it, with kLoopEnded as the error text handed to the wait.
    static_assert(std::is_same_v<runtime::TaskResult<R>, R>, "forwarded calls return a Status or Result");
    if (loop.on_own_thread()) return f();
    auto slot = std::make_shared<runtime::detail::WaitSlot<R>>();
    loop.post(runtime::detail::make_waited_task<R>(std::move(f), slot));
    return runtime::detail::wait_for(slot, kLoopEnded);
}
}  // namespace

// Passes back the bool from the loop's post.
bool Headless::post(std::function<void()> task) { return impl_->loop->post(std::move(task)); }
bool Headless::is_loop_thread() const { return impl_->loop->on_own_thread(); }
// Runs the task on the worker pool rather than the loop.
bool Headless::spawn(std::function<void()> task) { return impl_->pool->post(std::move(task)); }
bool Headless::is_worker_thread() const { return impl_->pool->on_own_thread(); }

// ---- configuration, process ---------------------------------------------------------

const AppConfiguration& Headless::config() const { return impl_->config; }
// Returns a copy of the arguments given in Options.
std::vector<std::string> Headless::process_args() const { return impl_->opts.args; }

// The failure from note is discarded, so fail_on can log an exit but never stop it. Both threads
// are told to stop before the code is published, and only the first code set is kept, so a later
// exit or restart does not replace it.
void Headless::exit(int code) {
    (void)impl_->note(Op::exit, "", code);
    // As the process would end: nothing more runs on the loop or the pool. Stopped before
    // the exit is published, so whoever sees the exit code finds the loop ended.
    impl_->loop->request_stop();
    impl_->pool->request_stop();
    {
        std::lock_guard lock(impl_->m);
        if (!impl_->exit_code) impl_->exit_code = code;
    }
    // Notified after the lock is released; waiters recheck exit_code under the lock.
    impl_->exit_cv.notify_all();
}

// Like exit, but the code is 0 unless one is already set. The restart flag is set even when an
// exit came first.
void Headless::restart() {
    (void)impl_->note(Op::restart, "", nullptr);
    impl_->loop->request_stop();
    impl_->pool->request_stop();
    {
        std::lock_guard lock(impl_->m);
        impl_->restart = true;
        if (!impl_->exit_code) impl_->exit_code = 0;
    }
    impl_->exit_cv.notify_all();
}

// Runs on the caller's thread, not the loop. A failure set for this op is turned into a failed
// Result carrying its text.
Result<fs::path> Headless::app_data_dir() const {
    if (auto st = impl_->note(Op::app_data_dir, ""); !st) return fail(st.error());
    return runtime::app_data_dir(impl_->places);
}

Result<fs::path> Headless::local_data_dir() const {
    if (auto st = impl_->note(Op::local_data_dir, ""); !st) return fail(st.error());
    return runtime::local_data_dir(impl_->places);
}

// ---- state store ----------------------------------------------------------------------

bool Headless::put_state(std::type_index type, std::shared_ptr<void> value) {
    // Passes back the bool from the state store's put.
    return impl_->states.put(type, std::move(value));
}

std::shared_ptr<void> Headless::find_state(std::type_index type) const { return impl_->states.find(type); }

// ---- events ----------------------------------------------------------------------------

Status Headless::emit(std::string_view event, const Json& payload) {
    // Runs on the caller's thread under the lock. When a failure is set for emit, the call is
    // logged but the emission is not recorded.
    std::lock_guard lock(impl_->m);
    if (auto st = impl_->note_locked(Op::emit, "", Json{{"event", event}}); !st) return st;
    impl_->emissions.push_back(Emission{std::nullopt, std::string(event), payload});
    return Status::success();
}

Status Headless::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    std::lock_guard lock(impl_->m);
    // The label is not checked against the windows, so an emission to a label with no window is
    // still recorded.
    if (auto st = impl_->note_locked(Op::emit_to, label, Json{{"event", event}}); !st) return st;
    impl_->emissions.push_back(Emission{std::string(label), std::string(event), payload});
    return Status::success();
}

// ---- windows ---------------------------------------------------------------------------

namespace {

// Queues a window's event handler on the loop, as a real loop delivers events after the
// call that caused them.
void queue_window_event(const std::shared_ptr<Headless>& h, TaskThreads& loop, std::string label,
                        WindowEvent event);

}  // namespace

// Lock not held. Moves the focus to `label` (none: away from every window) and queues
// the focus events a window system would send.
static void move_focus(Headless::Impl& d, const std::shared_ptr<Headless>& h, const std::optional<std::string>& label) {
    // Collects the windows whose flag changed, so that no events are sent while the lock is held.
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
                WindowEvent e;
                e.kind = WindowEvent::Kind::focused;
                e.focused = f;
                queue_window_event(h, *d.loop, l, e);
            }
}

namespace {

// Holds only a weak reference, so queued events do not keep the Headless alive. The handler is
// looked up when the task runs, so a window closed in between gets nothing, and a replaced handler
// gets the event.
void queue_window_event(const std::shared_ptr<Headless>& h, TaskThreads& loop, std::string label, WindowEvent event) {
    std::weak_ptr<Headless> weak = h;
    loop.post([weak, label = std::move(label), event] {
        auto self = weak.lock();
        if (!self) return;
        if (auto rec = self->window(label); rec && rec->builder.on_window_event)
            rec->builder.on_window_event(Window(self->app(), label), event);
    });
}

}  // namespace

// The call is logged first, then the label's validity, a duplicate label and the size are checked,
// in that order. The size goes through the same check as a scale factor. Focus is moved only after
// the lock is released, because move_focus takes the lock itself.
Status Headless::build_window(WindowBuilder b) {
    return forward<Status>(*impl_->loop, [this, b = std::move(b)]() mutable -> Status {
        Impl& d = *impl_;
        bool take_focus = false;
        // Copied because b is moved into the record before the focus is moved.
        std::string label = b.label;
        {
            std::lock_guard lock(d.m);
            Json detail{{"page", b.page},
                        {"title", b.title},
                        {"inner_size", {b.inner_size.width, b.inner_size.height}},
                        {"visible", b.visible}};
            if (auto st = d.note_locked(Op::build_window, b.label, detail); !st) return st;
            if (!is_valid_window_label(b.label))
                return fail(texts::window_label_invalid(b.label));
            if (d.windows.count(b.label)) return fail(texts::window_exists(b.label));
            if (!is_valid_scale_factor(b.inner_size.width) || !is_valid_scale_factor(b.inner_size.height))
                return fail(texts::window_inner_size_invalid(b.label));
            WindowRecord w;
            w.visible = b.visible;
            w.inner_size = b.inner_size;
            if (b.center) {
                auto mon = d.primary_locked();
                // Falls back to the first monitor when there is no primary in range. With no
                // monitors at all, the position keeps the record's default.
                if (!mon && !d.monitors.empty()) mon = d.monitors.front();
                if (mon) {
                    // A monitor with an invalid scale is treated as scale 1.
                    double s = is_valid_scale_factor(mon->scale_factor) ? mon->scale_factor : 1.0;
                    // Centred in the work area, using the window's physical size. For example, on
                    // the default monitor (work area 1920 by 1040, scale 1) an 800 by 600 window
                    // lands at x (1920 - 800) / 2 = 560 and y (1040 - 600) / 2 = 220.
                    w.position = {round_to_i32(mon->work_area_position.x + (mon->work_area_size.width - b.inner_size.width * s) / 2),
                                  round_to_i32(mon->work_area_position.y + (mon->work_area_size.height - b.inner_size.height * s) / 2)};
                }
            } else if (b.position) {
                w.position = d.to_physical(*b.position);
            }
            // Stored from whichever monitor holds the final position, which may differ from the
            // monitor used for centring.
            w.scale_factor = d.scale_at_physical(w.position.x, w.position.y);
            // A hidden window never takes the focus, even when the builder asks for it.
            take_focus = b.visible && b.focused;
            w.builder = std::move(b);
            // Added to both windows and window_order, which are kept in step.
            d.windows.emplace(label, std::move(w));
            d.window_order.push_back(label);
        }
        if (take_focus) move_focus(d, shared_from_this(), label);
        return Status::success();
    });
}

// Not logged. If the loop has ended and the forwarded call fails, the result is an empty list.
std::vector<std::string> Headless::window_labels() {
    return forward<Result<std::vector<std::string>>>(*impl_->loop, [this]() -> Result<std::vector<std::string>> {
               std::lock_guard lock(impl_->m);
               return impl_->window_order;
           })
        .value_or({});
}

// Not logged; if the forwarded call fails, the answer is false.
bool Headless::has_window(std::string_view label) {
    return forward<Result<bool>>(*impl_->loop, [this, l = std::string(label)]() -> Result<bool> {
               std::lock_guard lock(impl_->m);
               return impl_->windows.count(l) > 0;
           })
        .value_or(false);
}

namespace {
// The common shape of a forwarded window call: log it, honour a set failure, find the
// window, act on it under the lock.
template <class R, class F>
R window_call(Headless::Impl& d, Op op, std::string_view label, Json detail, F act) {
    // The shared shape of the window calls: log the call, check for a set failure, look up the
    // window, then run the action on the record while the lock is held. The action must not call
    // anything that takes the lock again.
    std::lock_guard lock(d.m);
    if (auto st = d.note_locked(op, label, std::move(detail)); !st) return R(fail(st.error()));
    auto it = d.windows.find(label);
    if (it == d.windows.end()) return R(fail(window_missing(label)));
    return act(it->second);
}
}  // namespace

// Showing also clears minimized. The focus does not change.
Status Headless::show_window(std::string_view label) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label)] {
        return window_call<Status>(*impl_, Op::show, l, nullptr, [](WindowRecord& w) {
            w.visible = true;
            w.minimized = false;
            return Status::success();
        });
    });
}

// If the window held the focus, the focus moves away from every window, which queues a
// focused-false event for it. move_focus runs after window_call has released the lock.
Status Headless::hide_window(std::string_view label) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label)] {
        bool lost_focus = false;
        auto st = window_call<Status>(*impl_, Op::hide, l, nullptr, [&](WindowRecord& w) {
            w.visible = false;
            lost_focus = w.focused;
            return Status::success();
        });
        if (lost_focus) move_focus(*impl_, shared_from_this(), std::nullopt);
        return st;
    });
}

// Not forwarded: it runs on the caller's thread, and the window leaves windows and window_order at
// once. The record is parked in closing under a fresh number until the queued task sends
// close_requested and then destroyed to the handler the record had at the time of the close.
Status Headless::close_window(std::string_view label) {
    std::uint64_t id = 0;
    {
        // Without waiting for the loop, the window leaves the label table: from here on
        // nothing finds it by its label, and a new window may take the label before the
        // close has run.
        std::lock_guard lock(impl_->m);
        if (auto st = impl_->note_locked(Op::close, label, nullptr); !st) return st;
        auto it = impl_->windows.find(label);
        if (it == impl_->windows.end()) return fail(window_missing(label));
        id = impl_->next_closing++;
        impl_->closing.emplace(id, Impl::Closing{std::string(label), std::move(it->second)});
        impl_->windows.erase(it);
        std::erase(impl_->window_order, label);
    }
    std::weak_ptr<Headless> weak = shared_from_this();
    // Holds only a weak reference; if the Headless is gone when the task runs, nothing happens.
    bool posted = impl_->loop->post([weak, id] {
        auto self = weak.lock();
        if (!self) return;
        Impl& d = *self->impl_;
        WindowEventHandler handler;
        std::string closed_label;
        {
            std::lock_guard lock(d.m);
            auto it = d.closing.find(id);
            // A missing entry means the close was already dropped, for example because posting it
            // failed.
            if (it == d.closing.end()) return;
            // Copied under the lock and called outside it, so the handler can call back into the
            // Headless.
            handler = it->second.record.builder.on_window_event;
            closed_label = it->second.label;
        }
        Window win(self->app(), closed_label);
        WindowEvent e;
        e.kind = WindowEvent::Kind::close_requested;
        // close_requested here cannot keep the window: the record is erased whatever the handler
        // does, and destroyed follows.
        if (handler) handler(win, e);
        {
            std::lock_guard lock(d.m);
            d.closing.erase(id);
        }
        e.kind = WindowEvent::Kind::destroyed;
        if (handler) handler(win, e);
    });
    // When the loop no longer takes tasks, the parked record is dropped and the call fails, but
    // the window has already left the label table.
    if (!posted) {
        std::lock_guard lock(impl_->m);
        impl_->closing.erase(id);
        return fail(kLoopEnded);
    }
    return Status::success();
}

// Not logged. close_requested goes to the handler first, synchronously on the loop. If the handler
// closes the window itself, close_window has already removed it and queued its own events, so this
// call sends nothing more. Otherwise the window is erased and destroyed is sent.
Status Headless::request_close(std::string_view label) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label)]() -> Status {
        Impl& d = *impl_;
        WindowEventHandler handler;
        {
            std::lock_guard lock(d.m);
            auto it = d.windows.find(l);
            if (it == d.windows.end()) return fail(window_missing(l));
            handler = it->second.builder.on_window_event;
        }
        Window win(app(), l);
        WindowEvent e;
        e.kind = WindowEvent::Kind::close_requested;
        if (handler) handler(win, e);
        bool had_focus = false;
        {
            std::lock_guard lock(d.m);
            auto it = d.windows.find(l);
            if (it == d.windows.end()) return Status::success();  // the handler closed it already
            handler = it->second.builder.on_window_event;  // it may have been replaced
            had_focus = it->second.focused;
            d.windows.erase(it);
            std::erase(d.window_order, l);
        }
        e.kind = WindowEvent::Kind::destroyed;
        if (handler) handler(win, e);
        (void)had_focus;  // a destroyed window reports no focus loss of its own
        return Status::success();
    });
}

// A hidden window still succeeds but the focus stays where it is. Focusing the window that already
// holds the focus queues no events, since nothing changes.
Status Headless::focus_window(std::string_view label) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label)] {
        bool take = false;
        auto st = window_call<Status>(*impl_, Op::focus, l, nullptr, [&](WindowRecord& w) {
            take = w.visible;  // a hidden window cannot hold the focus
            return Status::success();
        });
        if (st && take) move_focus(*impl_, shared_from_this(), l);
        return st;
    });
}

// Only clears the minimized flag; visibility and focus are left alone.
Status Headless::unminimize_window(std::string_view label) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label)] {
        return window_call<Status>(*impl_, Op::unminimize, l, nullptr, [](WindowRecord& w) {
            w.minimized = false;
            return Status::success();
        });
    });
}

Status Headless::set_window_size(std::string_view label, LogicalSize size) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label), size] {
        std::optional<WindowEvent> event;
        // An invalid size is refused after the call is logged, and the stored size is left
        // unchanged.
        auto st = window_call<Status>(*impl_, Op::set_size, l, Json{size.width, size.height}, [&](WindowRecord& w) -> Status {
            if (!is_valid_scale_factor(size.width) || !is_valid_scale_factor(size.height))
                return fail(texts::kInvalidWindowSize);
            w.inner_size = size;
            WindowEvent e;
            e.kind = WindowEvent::Kind::resized;
            // Uses the scale stored in the record, not one recomputed from the monitors. For
            // example, 800 by 600 at a stored scale of 1.5 gives 1200 by 900.
            e.size = runtime::to_physical(size, w.scale_factor);
            event = e;
            return Status::success();
        });
        // Queued after window_call has released the lock, so the resized event arrives after this
        // call returns.
        if (event) queue_window_event(shared_from_this(), *impl_->loop, l, *event);
        return st;
    });
}

Status Headless::set_window_position(std::string_view label, Position position) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label), position] {
        std::optional<WindowEvent> event;
        auto st = window_call<Status>(*impl_, Op::set_position, l, position_json(position), [&](WindowRecord& w) {
            // A physical position is stored as given; a logical one is converted with to_physical.
            // The scale is then recomputed from the new position.
            if (auto* p = std::get_if<PhysicalPosition>(&position)) w.position = *p;
            else w.position = impl_->to_physical(std::get<LogicalPosition>(position));
            w.scale_factor = impl_->scale_at_physical(w.position.x, w.position.y);
            WindowEvent e;
            e.kind = WindowEvent::Kind::moved;
            e.position = w.position;
            event = e;
            return Status::success();
        });
        if (event) queue_window_event(shared_from_this(), *impl_->loop, l, *event);
        return st;
    });
}

Result<bool> Headless::window_is_visible(std::string_view label) {
    return forward<Result<bool>>(*impl_->loop, [this, l = std::string(label)] {
        return window_call<Result<bool>>(*impl_, Op::is_visible, l, nullptr,
                                         [](WindowRecord& w) { return Result<bool>(w.visible); });
    });
}

// Computed from the current monitors at the window's position, so it can differ from the stored
// scale_factor after set_monitors.
Result<double> Headless::window_scale_factor(std::string_view label) {
    return forward<Result<double>>(*impl_->loop, [this, l = std::string(label)] {
        return window_call<Result<double>>(*impl_, Op::scale_factor, l, nullptr, [&](WindowRecord& w) {
            return Result<double>(impl_->scale_at_physical(w.position.x, w.position.y));
        });
    });
}

Result<PhysicalSize> Headless::window_outer_size(std::string_view label) {
    return forward<Result<PhysicalSize>>(*impl_->loop, [this, l = std::string(label)] {
        return window_call<Result<PhysicalSize>>(*impl_, Op::outer_size, l, nullptr, [&](WindowRecord& w) {
            // The outer size is the inner size scaled to physical pixels; no frame is added.
            double s = impl_->scale_at_physical(w.position.x, w.position.y);
            return Result<PhysicalSize>(runtime::to_physical(w.inner_size, s));
        });
    });
}

Result<Theme> Headless::window_theme(std::string_view label) {
    return forward<Result<Theme>>(*impl_->loop, [this, l = std::string(label)] {
        // The theme is shared by every window; the record is only looked up so that a missing
        // window fails.
        return window_call<Result<Theme>>(*impl_, Op::theme, l, nullptr,
                                          [&](WindowRecord&) { return Result<Theme>(impl_->theme); });
    });
}

Status Headless::set_window_event_handler(std::string_view label, WindowEventHandler handler) {
    // The lambda is mutable so the handler can be moved into the record rather than copied.
    return forward<Status>(*impl_->loop, [this, l = std::string(label), handler = std::move(handler)]() mutable {
        return window_call<Status>(*impl_, Op::set_window_event_handler, l, nullptr, [&](WindowRecord& w) {
            w.builder.on_window_event = std::move(handler);
            return Status::success();
        });
    });
}

Result<std::uint64_t> Headless::listen(std::string_view label, std::string_view event, std::uint64_t handler) {
    // The handler number is only logged. The id comes from the shared counter, and the same event
    // may be listened to more than once, each time with a new id.
    return forward<Result<std::uint64_t>>(*impl_->loop, [this, l = std::string(label), ev = std::string(event), handler] {
        return window_call<Result<std::uint64_t>>(*impl_, Op::listen, l, Json{{"event", ev}, {"handler", handler}},
                                                  [&](WindowRecord& w) {
                                                      std::uint64_t id = impl_->next_listener++;
                                                      w.listeners.emplace_back(ev, id);
                                                      return Result<std::uint64_t>(id);
                                                  });
    });
}

Status Headless::unlisten(std::string_view label, std::string_view event, std::uint64_t id) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label), ev = std::string(event), id] {
        // Removes the pair that matches both event and id; an unknown pair still succeeds.
        return window_call<Status>(*impl_, Op::unlisten, l, Json{{"event", ev}, {"id", id}}, [&](WindowRecord& w) {
            std::erase_if(w.listeners, [&](auto& p) { return p.first == ev && p.second == id; });
            return Status::success();
        });
    });
}

Status Headless::start_dragging(std::string_view label) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label)] {
        return window_call<Status>(*impl_, Op::start_dragging, l, nullptr, [](WindowRecord& w) {
            // Only counts the drag starts, so tests can read the count from the record.
            ++w.drag_starts;
            return Status::success();
        });
    });
}

Status Headless::toggle_maximize(std::string_view label) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label)] {
        return window_call<Status>(*impl_, Op::toggle_maximize, l, nullptr, [](WindowRecord& w) {
            // Only a window the user may resize and maximise changes.
            if (w.builder.resizable && w.builder.maximizable) w.maximized = !w.maximized;
            return Status::success();
        });
    });
}

// ---- monitors ---------------------------------------------------------------------------

Result<std::vector<Monitor>> Headless::monitors() {
    return forward<Result<std::vector<Monitor>>>(*impl_->loop, [this]() -> Result<std::vector<Monitor>> {
        // Returns a copy of the monitor list as it stands.
        std::lock_guard lock(impl_->m);
        if (auto st = impl_->note_locked(Op::monitors, "", nullptr); !st) return fail(st.error());
        return impl_->monitors;
    });
}

Result<std::optional<Monitor>> Headless::primary_monitor() {
    return forward<Result<std::optional<Monitor>>>(*impl_->loop, [this]() -> Result<std::optional<Monitor>> {
        std::lock_guard lock(impl_->m);
        if (auto st = impl_->note_locked(Op::primary_monitor, "", nullptr); !st) return fail(st.error());
        // Empty when no primary index is set or it is out of range.
        return impl_->primary_locked();
    });
}

Result<std::optional<Monitor>> Headless::monitor_from_point(double x, double y) {
    return forward<Result<std::optional<Monitor>>>(*impl_->loop, [this, x, y]() -> Result<std::optional<Monitor>> {
        std::lock_guard lock(impl_->m);
        // The first containing monitor in list order wins. With none, the answer is empty, with no
        // fallback to the primary.
        if (auto st = impl_->note_locked(Op::monitor_from_point, "", Json{x, y}); !st) return fail(st.error());
        for (const auto& mon : impl_->monitors)
            if (monitor_contains(mon, x, y)) return std::optional<Monitor>(mon);
        return std::optional<Monitor>();
    });
}

// ---- tray -------------------------------------------------------------------------------

Status Headless::build_tray(TrayBuilder b) {
    return forward<Status>(*impl_->loop, [this, b = std::move(b)]() mutable -> Status {
        std::lock_guard lock(impl_->m);
        // The call is logged first, then the id, uniqueness, icon and menu are checked in that
        // order. Only entries of kind item need an id.
        if (auto st = impl_->note_locked(Op::build_tray, b.id, Json{{"tooltip", b.tooltip}, {"menu_items", b.menu.size()}});
            !st)
            return st;
        if (b.id.empty()) return fail(texts::kTrayNeedsId);
        if (impl_->trays.count(b.id)) return fail(texts::tray_exists(b.id));
        if (auto st = check_image(b.icon); !st) return st;
        for (const auto& e : b.menu)
            if (e.kind == MenuEntry::Kind::item && e.id.empty()) return fail(texts::kMenuItemNeedsId);
        TrayRecord t;
        // The icon and tooltip are copied out before the builder is moved into the record.
        t.icon = b.icon;
        t.tooltip = b.tooltip;
        t.builder = std::move(b);
        // The id is copied out because t is moved into the map in the same call.
        std::string id = t.builder.id;
        impl_->trays.emplace(std::move(id), std::move(t));
        return Status::success();
    });
}

bool Headless::has_tray(std::string_view id) {
    // Not logged; if the forwarded call fails, the answer is false.
    return forward<Result<bool>>(*impl_->loop, [this, i = std::string(id)]() -> Result<bool> {
               std::lock_guard lock(impl_->m);
               return impl_->trays.count(i) > 0;
           })
        .value_or(false);
}

Status Headless::set_tray_icon(std::string_view id, Image image) {
    return forward<Status>(*impl_->loop, [this, i = std::string(id), image = std::move(image)]() mutable -> Status {
        std::lock_guard lock(impl_->m);
        if (auto st = impl_->note_locked(Op::set_tray_icon, i, Json{image.width, image.height}); !st) return st;
        auto it = impl_->trays.find(i);
        // A missing tray is reported before the image is checked. An invalid image leaves the old
        // icon in place.
        if (it == impl_->trays.end()) return fail(tray_missing(i));
        if (auto st = check_image(image); !st) return st;
        it->second.icon = std::move(image);
        return Status::success();
    });
}

Status Headless::set_tray_tooltip(std::string_view id, std::string tooltip) {
    return forward<Status>(*impl_->loop, [this, i = std::string(id), tooltip = std::move(tooltip)]() mutable -> Status {
        std::lock_guard lock(impl_->m);
        // The new tooltip text is logged as the call's detail.
        if (auto st = impl_->note_locked(Op::set_tray_tooltip, i, tooltip); !st) return st;
        auto it = impl_->trays.find(i);
        if (it == impl_->trays.end()) return fail(tray_missing(i));
        it->second.tooltip = std::move(tooltip);
        return Status::success();
    });
}

Result<std::optional<Rect>> Headless::tray_rect(std::string_view id) {
    return forward<Result<std::optional<Rect>>>(*impl_->loop, [this, i = std::string(id)]() -> Result<std::optional<Rect>> {
        std::lock_guard lock(impl_->m);
        if (auto st = impl_->note_locked(Op::tray_rect, i, nullptr); !st) return fail(st.error());
        auto it = impl_->trays.find(i);
        if (it == impl_->trays.end()) return fail(tray_missing(i));
        // Empty until a test sets a rect with set_tray_rect.
        return it->second.rect;
    });
}

// ---- start at login -----------------------------------------------------------------------

Status Headless::autostart_enable() {
    // The autostart calls are not forwarded: they run on the caller's thread against the user
    // places built in start.
    if (auto st = impl_->note(Op::autostart_enable, ""); !st) return st;
    return enable_autostart(impl_->places);
}

Status Headless::autostart_disable() {
    if (auto st = impl_->note(Op::autostart_disable, ""); !st) return st;
    return disable_autostart(impl_->places);
}

Result<bool> Headless::autostart_is_enabled() {
    // A set failure turns into a failed Result carrying the failure's text.
    if (auto st = impl_->note(Op::autostart_is_enabled, ""); !st) return fail(st.error());
    return autostart_enabled(impl_->places);
}

// ---- test controls ------------------------------------------------------------------------

void Headless::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
    // The primary index is not range-checked here; readers check it each time they use it.
    std::lock_guard lock(impl_->m);
    impl_->monitors = std::move(monitors);
    impl_->primary = primary;
}

// Matched in the order set; an empty target matches every target of the op.
void Headless::fail_on(Op op, std::string text, std::optional<std::string> target) {
    std::lock_guard lock(impl_->m);
    impl_->failures.push_back(Impl::Failure{op, std::move(target), std::move(text)});
}

void Headless::clear_failures() {
    std::lock_guard lock(impl_->m);
    impl_->failures.clear();
}

void Headless::set_tray_rect(std::string_view id, std::optional<Rect> rect) {
    std::lock_guard lock(impl_->m);
    // An unknown id is ignored; the rect becomes what tray_rect answers.
    if (auto it = impl_->trays.find(id); it != impl_->trays.end()) it->second.rect = std::move(rect);
}

void Headless::set_theme(Theme theme) {
    std::vector<std::string> labels;
    {
        std::lock_guard lock(impl_->m);
        impl_->theme = theme;
        // Copied under the lock so that the events are queued without holding it.
        labels = impl_->window_order;
    }
    for (auto& l : labels) {
        WindowEvent e;
        e.kind = WindowEvent::Kind::theme_changed;
        e.theme = theme;
        // Delivered later on the loop to each window's handler as it stands then; windows closed
        // in between get none.
        queue_window_event(shared_from_this(), *impl_->loop, l, e);
    }
}

std::vector<Call> Headless::calls() const {
    std::lock_guard lock(impl_->m);
    return impl_->calls;
}

std::vector<Call> Headless::calls(Op op) const {
    std::lock_guard lock(impl_->m);
    std::vector<Call> out;
    for (auto& c : impl_->calls)
        if (c.op == op) out.push_back(c);
    return out;
}

std::vector<Emission> Headless::emissions() const {
    std::lock_guard lock(impl_->m);
    return impl_->emissions;
}

std::vector<Emission> Headless::emissions_to(std::string_view label) const {
    std::lock_guard lock(impl_->m);
    std::vector<Emission> out;
    for (auto& e : impl_->emissions)
        if (!e.target || *e.target == label) out.push_back(e);
    return out;
}

void Headless::clear_records() {
    std::lock_guard lock(impl_->m);
    impl_->calls.clear();
    // Failures, windows, trays and the exit state are kept.
    impl_->emissions.clear();
}

std::optional<WindowRecord> Headless::window(std::string_view label) const {
    std::lock_guard lock(impl_->m);
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return std::nullopt;
    WindowRecord w = it->second;
    // Recomputed from the current monitors, so it reflects a set_monitors made after the window
    // was built.
    w.scale_factor = impl_->scale_at_physical(w.position.x, w.position.y);
    return w;
}

std::optional<TrayRecord> Headless::tray(std::string_view id) const {
    std::lock_guard lock(impl_->m);
    auto it = impl_->trays.find(id);
    if (it == impl_->trays.end()) return std::nullopt;
    return it->second;
}

std::optional<int> Headless::exit_code() const {
    std::lock_guard lock(impl_->m);
    return impl_->exit_code;
}

std::optional<int> Headless::wait_for_exit(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->m);
    // Waits at most the timeout; the predicate covers spurious wakeups and a code that was already
    // set.
    impl_->exit_cv.wait_for(lock, timeout, [&] { return impl_->exit_code.has_value(); });
    return impl_->exit_code;
}

bool Headless::restart_requested() const {
    std::lock_guard lock(impl_->m);
    return impl_->restart;
}

std::optional<std::string> Headless::setup_error() const {
    std::lock_guard lock(impl_->m);
    return impl_->setup_error;
}

// Not logged. An empty url means the address of the window's own page. The handler is called
// outside the lock, synchronously on the loop.
Status Headless::load_page(std::string_view label, PageLoadKind kind, std::string url) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label), kind, url = std::move(url)]() -> Status {
        PageLoadHandler handler;
        std::string address = url;
        {
            std::lock_guard lock(impl_->m);
            auto it = impl_->windows.find(l);
            if (it == impl_->windows.end()) return fail(window_missing(l));
            handler = it->second.builder.on_page_load;
            if (address.empty()) address = page_url(it->second.builder.page);
        }
        if (handler) handler(Window(app(), l), PageLoadEvent{kind, address});
        return Status::success();
    });
}

// Sends started and then finished, and stops after started if that fails.
Status Headless::load_page(std::string_view label) {
    if (auto st = load_page(label, PageLoadKind::started); !st) return st;
    return load_page(label, PageLoadKind::finished);
}

// Delivered at once on the loop, unlike the queued events. A focused event sets only this window's
// flag; the other windows keep theirs.
Status Headless::send_window_event(std::string_view label, WindowEvent event) {
    return forward<Status>(*impl_->loop, [this, l = std::string(label), event]() -> Status {
        WindowEventHandler handler;
        {
            std::lock_guard lock(impl_->m);
            auto it = impl_->windows.find(l);
            if (it == impl_->windows.end()) return fail(window_missing(l));
            if (event.kind == WindowEvent::Kind::focused) it->second.focused = event.focused;
            handler = it->second.builder.on_window_event;
        }
        // Called outside the lock, so the handler can call back into the Headless.
        if (handler) handler(Window(app(), l), event);
        return Status::success();
    });
}

Status Headless::click_tray(TrayIconEvent event) {
    // Not logged. Fails for an unknown tray id, and otherwise hands the event to the tray's
    // handler, if it has one.
    return forward<Status>(*impl_->loop, [this, event]() -> Status {
        TrayEventHandler handler;
        {
            std::lock_guard lock(impl_->m);
            auto it = impl_->trays.find(event.id);
            if (it == impl_->trays.end()) return fail(tray_missing(event.id));
            handler = it->second.builder.on_tray_event;
        }
        if (handler) handler(app(), event);
        return Status::success();
    });
}

Status Headless::choose_menu(std::string_view tray_id, std::string_view item_id) {
    return forward<Status>(*impl_->loop, [this, t = std::string(tray_id), i = std::string(item_id)]() -> Status {
        MenuEventHandler handler;
        {
            std::lock_guard lock(impl_->m);
            auto it = impl_->trays.find(t);
            if (it == impl_->trays.end()) return fail(tray_missing(t));
            bool found = false;
            // Only entries of kind item can match, so a separator or other kind with the same id
            // is not chosen.
            for (auto& e : it->second.builder.menu) found = found || (e.kind == MenuEntry::Kind::item && e.id == i);
            if (!found) return fail("no menu item `" + i + "` in tray icon `" + t + "`");
            handler = it->second.builder.on_menu_event;
        }
        if (handler) handler(app(), MenuEvent{i});
        return Status::success();
    });
}

// The promise is fulfilled through the responder when the routed command answers. If the loop no
// longer takes tasks, the command is rejected at once with kLoopEnded, so the future still gets a
// result.
std::future<CommandOutcome> Headless::invoke(std::string_view label, std::string name, Json args, bool local_origin) {
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    auto future = promise->get_future();
    Responder responder(name, [promise](CommandOutcome o) { promise->set_value(std::move(o)); });
    CommandRequest request{std::string(label), std::move(name), std::move(args), false, local_origin};
    std::weak_ptr<Headless> weak = shared_from_this();
    // The posted task holds only a weak reference and routes the request with the dispatcher taken
    // from the builder.
    bool posted = impl_->loop->post([weak, request = std::move(request), responder]() mutable {
        if (auto self = weak.lock()) route_command(*self, self->impl_->dispatcher, std::move(request), responder);
    });
    if (!posted) responder.reject(kLoopEnded);
    return future;
}

// Blocks until the loop has nothing queued, so events queued so far have been delivered.
void Headless::drain() { impl_->loop->wait_idle(); }

// Passes back whether the loop's queue reached the count within the limit.
bool Headless::wait_for_loop_backlog(std::size_t count, std::chrono::milliseconds limit) {
    return impl_->loop->wait_for_queued(count, limit);
}

}  // namespace qk::runtime::headless
