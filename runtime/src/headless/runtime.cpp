// The headless runtime's life: start (setup hook on the loop thread), exit and restart,
// the loop and the pool, and the platform-free services it shares with the real runtime.

#include <cstdio>

#include "impl.hpp"

namespace qk::runtime::headless {

namespace fs = std::filesystem;

Headless::Headless() : impl_(std::make_unique<Impl>()) {}

// Stops the loop and the pool and joins their threads before the Impl they run against is
// destroyed.
Headless::~Headless() { shutdown(); }

void Headless::shutdown() {
    // The null checks cover an instance whose threads were never started.
    if (impl_->loop) impl_->loop->stop_and_join();
    if (impl_->pool) impl_->pool->stop_and_join();
}

// Order matters: the threads must exist before the setup hook runs, since it runs on the loop
// thread; a failed setup still returns the instance, with the loop and pool stopped and exit code
// 1.
std::shared_ptr<Headless> Headless::start(AppBuilder builder, AppConfiguration config, Options options) {
    std::shared_ptr<Headless> h(new Headless());
    Impl& d = *h->impl_;
    d.self = h;
    d.config = std::move(config);
    d.monitors = options.monitors;
    d.primary = options.primary;
    d.theme = options.theme;
    // Reads the args and homes from `options`, so it has to run before `options` is moved on the
    // next line.
    set_up_services(d.services, d.config, builder, options.args, options.config_home, options.data_home);
    d.opts = std::move(options);
    d.setup = std::move(builder.setup);
    d.dispatcher = std::move(builder.dispatcher);
    d.on_page_listen = std::move(builder.on_page_listen);
    d.loop = TaskThreads::start(1, "headless-loop");
    d.pool = TaskThreads::start(d.opts.workers, "worker");
    if (d.setup) {
        App app = h->app();
        // `app` is captured by value, so the App it holds stays alive for as long as the task
        // runs.
        Status outcome = app.run_on_main_thread_sync([&d, app] { return d.setup(app); });
        if (!outcome) {
            {
                std::lock_guard lock(d.m);
                d.setup_error = outcome.error();
            }
            std::fprintf(stderr, "%s\n", texts::setup_failed(outcome.error().text).c_str());
            // The exit stops the loop and the pool and records exit code 1.
            h->exit(1);
        }
    }
    return h;
}

// shared_from_this needs the instance to be owned by a shared_ptr, which start ensures.
App Headless::app() { return App(shared_from_this()); }

// Returns the loop's answer to the post; invoke reads false as the loop having ended.
bool Headless::post(std::function<void()> task) { return impl_->loop->post(std::move(task)); }
bool Headless::is_loop_thread() const { return impl_->loop->on_own_thread(); }
bool Headless::spawn(std::function<void()> task) { return impl_->pool->post(std::move(task)); }
bool Headless::is_worker_thread() const { return impl_->pool->on_own_thread(); }

// ---- configuration, process ---------------------------------------------------------

const AppConfiguration& Headless::config() const { return impl_->config; }
std::vector<std::string> Headless::process_args() const { return impl_->services.args; }

// Only the first exit code sticks: a later exit or restart leaves it as it was.
void Headless::exit(int code) {
    base::ignore_result(impl_->note(Op::exit, "", code), "the note only records the exit for the tests");
    // As the process would end: nothing more runs on the loop or the pool. Stopped before
    // the exit is published, so whoever sees the exit code finds the loop ended.
    impl_->loop->request_stop();
    impl_->pool->request_stop();
    {
        std::lock_guard lock(impl_->m);
        // So exit(1) followed by exit(2) still reports 1.
        if (!impl_->exit_code) impl_->exit_code = code;
    }
    impl_->exit_cv.notify_all();
}

// Like exit, but it also sets the restart flag, and the code becomes 0 only when no exit has set
// one before.
void Headless::restart() {
    base::ignore_result(impl_->note(Op::restart, "", nullptr), "the note only records the restart for the tests");
    impl_->loop->request_stop();
    impl_->pool->request_stop();
    {
        std::lock_guard lock(impl_->m);
        impl_->restart = true;
        if (!impl_->exit_code) impl_->exit_code = 0;
    }
    impl_->exit_cv.notify_all();
}

Result<fs::path> Headless::app_data_dir() const {
    // A set failure answers before the places are consulted.
    if (auto st = impl_->note(Op::app_data_dir, ""); !st) return fail(st.error());
    return runtime::app_data_dir(impl_->services.places);
}

Result<fs::path> Headless::local_data_dir() const {
    if (auto st = impl_->note(Op::local_data_dir, ""); !st) return fail(st.error());
    return runtime::local_data_dir(impl_->services.places);
}

// ---- state store ----------------------------------------------------------------------

bool Headless::put_state(std::type_index type, std::shared_ptr<void> value) {
    return impl_->services.states.put(type, std::move(value));
}

std::shared_ptr<void> Headless::find_state(std::type_index type) const { return impl_->services.states.find(type); }

// ---- start at login -----------------------------------------------------------------------

Status Headless::autostart_enable() {
    // A set failure leaves the autostart state untouched.
    if (auto st = impl_->note(Op::autostart_enable, ""); !st) return st;
    return enable_autostart(impl_->services.places);
}

Status Headless::autostart_disable() {
    if (auto st = impl_->note(Op::autostart_disable, ""); !st) return st;
    return disable_autostart(impl_->services.places);
}

Result<bool> Headless::autostart_is_enabled() {
    if (auto st = impl_->note(Op::autostart_is_enabled, ""); !st) return fail(st.error());
    return autostart_enabled(impl_->services.places);
}

}  // namespace qk::runtime::headless
