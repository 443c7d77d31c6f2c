#pragma once
// The handles program code holds: App (the application, copyable to any thread),
// Window (a window by label) and TrayIcon (a tray icon by id). They are thin: every
// call goes to the Runtime port, which keeps the thread rule.

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/port.hpp"

namespace qk::runtime {

class Window;
class TrayIcon;
class WeakApp;

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

// Result of run_on_main_thread_sync / block_on: Status for a void function; a function
// that already returns a Status or Result keeps its type (a dropped task then gives its
// error); anything else is wrapped in a Result.
template <class R>
using TaskResult = std::conditional_t<std::is_void_v<R>, Status,
                                      std::conditional_t<std::is_same_v<R, Status> || is_result<R>::value, R, Result<R>>>;

namespace detail {
// The meeting point of a waiting caller and the task it handed to another thread. The
// task's side marks it done whether it ran or was dropped unrun (loop or pool ended), so
// the caller never waits for ever.
template <class R>
struct WaitSlot {
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<Value> value;
};

template <class R>
struct WaitSlotGuard {
    std::shared_ptr<WaitSlot<R>> slot;
    explicit WaitSlotGuard(std::shared_ptr<WaitSlot<R>> s) : slot(std::move(s)) {}
    WaitSlotGuard(WaitSlotGuard&&) = default;
    WaitSlotGuard(const WaitSlotGuard&) = delete;
    ~WaitSlotGuard() {
        if (!slot) return;
        {
            std::lock_guard lock(slot->m);
            slot->done = true;
        }
        slot->cv.notify_all();
    }
};

template <class R, class F>
std::function<void()> make_waited_task(F f, std::shared_ptr<WaitSlot<R>> slot) {
    auto guard = std::make_shared<WaitSlotGuard<R>>(slot);
    return [f = std::move(f), guard]() mutable {
        auto& slot = *guard->slot;
        if constexpr (std::is_void_v<R>) {
            f();
            std::lock_guard lock(slot.m);
            slot.value.emplace();
            slot.done = true;
        } else {
            R r = f();
            std::lock_guard lock(slot.m);
            slot.value.emplace(std::move(r));
            slot.done = true;
        }
        slot.cv.notify_all();
    };
}

template <class R>
TaskResult<R> wait_for(const std::shared_ptr<WaitSlot<R>>& slot, const char* dropped_text) {
    std::unique_lock lock(slot->m);
    slot->cv.wait(lock, [&] { return slot->done; });
    if (!slot->value) return TaskResult<R>(fail(dropped_text));
    if constexpr (std::is_void_v<R>) {
        return Status::success();
    } else {
        return TaskResult<R>(std::move(*slot->value));
    }
}

[[noreturn]] void missing_state(const char* type_name);
}  // namespace detail

class App {
public:
    explicit App(std::shared_ptr<Runtime> runtime);

    Runtime& runtime() const { return *rt_; }

    // ---- state store ----
    // The managed value of type T. A missing one is a broken invariant: the program stops.
    template <class T>
    T& state() const {
        auto p = try_state<T>();
        if (!p) detail::missing_state(typeid(T).name());
        return *p;
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        return std::static_pointer_cast<T>(rt_->find_state(std::type_index(typeid(T))));
    }
    // False when a value of that type is already managed (it stays).
    template <class T>
    bool manage(std::shared_ptr<T> value) const {
        return rt_->put_state(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
    }

    // ---- identity and configuration ----
    const AppConfiguration& config() const { return rt_->config(); }
    const std::string& version() const { return rt_->config().version; }
    const std::string& identifier() const { return rt_->config().identifier; }
    const PackageInfo& package_info() const { return rt_->config().package; }
    std::vector<std::string> process_args() const { return rt_->process_args(); }
    Result<std::filesystem::path> app_data_dir() const { return rt_->app_data_dir(); }
    Result<std::filesystem::path> local_data_dir() const { return rt_->local_data_dir(); }

    // ---- events: to every window, or to the windows labelled `label`; never wait ----
    Status emit(std::string_view event, const Json& payload) const { return rt_->emit(event, payload); }
    Status emit_to(std::string_view label, std::string_view event, const Json& payload) const {
        return rt_->emit_to(label, event, payload);
    }

    // ---- windows ----
    Result<Window> build_window(WindowBuilder builder) const;
    std::optional<Window> get_window(std::string_view label) const;
    std::vector<std::string> window_labels() const { return rt_->window_labels(); }
    std::vector<Window> windows() const;
    // See Runtime::renew_pages_when_hidden.
    Status renew_pages_when_hidden(std::size_t closed_pages) const { return rt_->renew_pages_when_hidden(closed_pages); }

    // ---- monitors ----
    Result<std::vector<Monitor>> monitors() const { return rt_->monitors(); }
    Result<std::optional<Monitor>> primary_monitor() const { return rt_->primary_monitor(); }
    Result<std::optional<Monitor>> monitor_from_point(double x, double y) const {
        return rt_->monitor_from_point(x, y);
    }

    // ---- tray ----
    Status build_tray(TrayBuilder builder) const { return rt_->build_tray(std::move(builder)); }
    std::optional<TrayIcon> tray_by_id(std::string_view id) const;

    // ---- start at login (launch arguments fixed in AppBuilder::autostart_args) ----
    Status autostart_enable() const { return rt_->autostart_enable(); }
    Status autostart_disable() const { return rt_->autostart_disable(); }
    Result<bool> autostart_is_enabled() const { return rt_->autostart_is_enabled(); }

    // ---- process ----
    void exit(int code) const { rt_->exit(code); }
    void restart() const { rt_->restart(); }

    // ---- threads ----
    // Queues `fn` on the event-loop thread without waiting; false when the loop has ended.
    bool run_on_main_thread(std::function<void()> fn) const { return rt_->post(std::move(fn)); }

    // Runs `fn` on the event-loop thread and waits for its result. On the loop thread
    // itself it runs inline, so it cannot deadlock there. Error when the loop has ended.
    template <class F>
    TaskResult<std::invoke_result_t<F>> run_on_main_thread_sync(F fn) const {
        using R = std::invoke_result_t<F>;
        if (rt_->is_loop_thread()) {
            if constexpr (std::is_void_v<R>) {
                fn();
                return Status::success();
            } else {
                return TaskResult<R>(fn());
            }
        }
        auto slot = std::make_shared<detail::WaitSlot<R>>();
        rt_->post(detail::make_waited_task<R>(std::move(fn), slot));
        return detail::wait_for(slot, "the event loop has ended");
    }

    // Runs `fn` on the worker pool without waiting; false when the pool has stopped.
    bool spawn(std::function<void()> fn) const { return rt_->spawn(std::move(fn)); }

    // Runs `fn` on the worker pool to completion, blocking this plain thread. Refused on
    // a worker thread, where waiting for another worker could starve the pool, and on the
    // event-loop thread, where a task that needs the loop would wait for it for ever.
    template <class F>
    TaskResult<std::invoke_result_t<F>> block_on(F fn) const {
        using R = std::invoke_result_t<F>;
        if (rt_->is_worker_thread()) return fail("block_on called from a worker thread");
        if (rt_->is_loop_thread()) return fail("block_on called from the event-loop thread");
        auto slot = std::make_shared<detail::WaitSlot<R>>();
        rt_->spawn(detail::make_waited_task<R>(std::move(fn), slot));
        return detail::wait_for(slot, "the worker pool has stopped");
    }

private:
    friend class WeakApp;
    std::shared_ptr<Runtime> rt_;
};

// An application handle that does not keep the runtime alive, for what the runtime itself
// holds (its dispatcher, for one): the two would otherwise keep each other alive for ever.
class WeakApp {
public:
    WeakApp() = default;
    explicit WeakApp(const App& app) : rt_(app.rt_) {}
    // The application while its runtime exists.
    std::optional<App> lock() const {
        auto rt = rt_.lock();
        if (!rt) return std::nullopt;
        return App(std::move(rt));
    }

private:
    std::weak_ptr<Runtime> rt_;
};

// A window by label. Calls on a window that no longer exists return an error.
class Window {
public:
    Window(App app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}

    const std::string& label() const { return label_; }
    const App& app() const { return app_; }

    Status show() const { return rt().show_window(label_); }
    Status hide() const { return rt().hide_window(label_); }
    // Raises the close request, then the window goes; does not wait, but the label no
    // longer finds the window from the moment the close is asked for.
    Status close() const { return rt().close_window(label_); }
    Status set_focus() const { return rt().focus_window(label_); }
    Status unminimize() const { return rt().unminimize_window(label_); }
    Status set_size(LogicalSize size) const { return rt().set_window_size(label_, size); }
    Status set_position(Position position) const { return rt().set_window_position(label_, position); }
    Result<bool> is_visible() const { return rt().window_is_visible(label_); }
    Result<double> scale_factor() const { return rt().window_scale_factor(label_); }
    Result<PhysicalSize> outer_size() const { return rt().window_outer_size(label_); }
    Result<Theme> theme() const { return rt().window_theme(label_); }
    Status on_window_event(WindowEventHandler handler) const {
        return rt().set_window_event_handler(label_, std::move(handler));
    }
    Status emit(std::string_view event, const Json& payload) const {
        return rt().emit_to(label_, event, payload);
    }

private:
    Runtime& rt() const { return app_.runtime(); }
    App app_;
    std::string label_;
};

// A tray icon by id.
class TrayIcon {
public:
    TrayIcon(App app, std::string id) : app_(std::move(app)), id_(std::move(id)) {}
    const std::string& id() const { return id_; }
    Status set_icon(Image image) const { return app_.runtime().set_tray_icon(id_, std::move(image)); }
    Status set_tooltip(std::string text) const { return app_.runtime().set_tray_tooltip(id_, std::move(text)); }
    Result<std::optional<Rect>> rect() const { return app_.runtime().tray_rect(id_); }
    Status set_menu_keyboard(bool allowed) const { return app_.runtime().set_tray_menu_keyboard(id_, allowed); }

private:
    App app_;
    std::string id_;
};

}  // namespace qk::runtime
