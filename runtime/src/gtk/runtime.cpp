// The GTK runtime's life: building it on the thread that becomes the event-loop
// thread, running the loop (setup hook first), exit and restart, and handing work to the
// loop and the pool. The state store, the per-user folders and start at login are the
// shared services (runtime/services.hpp).

#include <spawn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "base/thread.hpp"
#include "guard.hpp"
#include "impl.hpp"
#include "runtime/services.hpp"
#include "runtime/xdg.hpp"

extern char** environ;

namespace qk::runtime::gtk {
namespace fs = std::filesystem;

void broken_invariant(std::string_view what) noexcept {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
    std::abort();
}


App Gtk::Impl::app() {
    auto s = self.lock();
    if (!s) broken_invariant("the GTK runtime was used after it was destroyed");
    return App(std::move(s));
}

WindowState* Gtk::Impl::window(std::string_view label) {
    auto it = windows.find(label);
    if (it == windows.end() || !is_live(*it->second)) return nullptr;
    return it->second.get();
}

bool Gtk::Impl::is_live(const WindowState& w) const {
    std::lock_guard lock(labels_m);
    auto it = live_labels.find(w.label);
    return it != live_labels.end() && it->second == w.serial;
}

TrayState* Gtk::Impl::tray(std::string_view id) {
    auto it = trays.find(id);
    return it == trays.end() ? nullptr : it->second.get();
}

Gtk::Gtk() : impl_(std::make_unique<Impl>()) {}

Gtk::~Gtk() {
    // Reached only when no handle is left; the loop has ended by then or never ran.
    if (impl_->pool) impl_->pool->request_stop();
}

App Gtk::app() { return App(shared_from_this()); }

// ---- building and running ----------------------------------------------------------------

Result<std::shared_ptr<Gtk>> Gtk::build(AppBuilder builder, AppConfiguration config, Options options) {
    static std::atomic<bool> built{false};
    if (built.exchange(true)) return fail("the GTK runtime can be built only once per process");
    // Before any thread of GTK's or ours exists: the environment the web processes inherit.
    choose_web_environment();
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return fail(std::string("cannot open the display ") +
                    (display && *display ? display : "(DISPLAY is not set)"));
    }
    std::shared_ptr<Gtk> g(new Gtk());
    Impl& d = *g->impl_;
    d.self = g;
    d.config = std::move(config);
    set_up_services(d.services, d.config, builder, options.args, options.config_home, options.data_home);
    d.opts = std::move(options);
    d.setup = std::move(builder.setup);
    d.dispatcher = std::move(builder.dispatcher);
    d.on_page_listen = std::move(builder.on_page_listen);
    d.loop_thread = std::this_thread::get_id();
    d.pool = TaskThreads::start(d.opts.workers, "worker");
    d.main_loop = MainLoopPtr(g_main_loop_new(nullptr, FALSE));
    if (auto st = prepare_web_context(d); !st) return fail(st.error());
    watch_theme(d);
    return g;
}

int Gtk::run() {
    Impl& d = *impl_;
    if (!d.is_loop_thread()) broken_invariant("the GTK runtime must run on the thread that built it");
    d.queue.post([this] {
        Impl& d = *impl_;
        if (!d.setup) return;
        Status st = d.setup(d.app());
        if (!st) {
            std::fprintf(stderr, "%s\n", texts::setup_failed(st.error().text).c_str());
            std::fflush(stderr);
            exit(1);
        }
    });
    bool quit_early;
    {
        std::lock_guard lock(d.exit_m);
        quit_early = d.exit_code.has_value();
    }
    if (!quit_early) g_main_loop_run(d.main_loop.get());

    // The loop has ended: refuse new work, release waiting callers, take the windows and
    // the tray icon down.
    d.queue.close();
    d.pool->request_stop();
    destroy_all_windows(d);
    destroy_all_trays(d);
    // Let the web views' processes hear that their views are gone, so what the pages
    // stored reaches the disk before the process ends.
    for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    int code;
    {
        std::lock_guard lock(d.exit_m);
        d.loop_ended = true;
        code = d.exit_code.value_or(0);
    }
    d.exit_cv.notify_all();
    return code;
}

void Gtk::run_and_exit() {
    int code = run();
    std::fflush(nullptr);
    std::_Exit(code);
}

Result<std::shared_ptr<Gtk>> Gtk::start(AppBuilder builder, AppConfiguration config, Options options) {
    auto built = std::make_shared<std::promise<Result<std::shared_ptr<Gtk>>>>();
    auto ready = built->get_future();
    auto setup_done = std::make_shared<std::promise<void>>();
    auto setup_future = setup_done->get_future();
    SetupHook user_setup = std::move(builder.setup);
    builder.setup = [user_setup, setup_done](App app) -> Status {
        Status st = user_setup ? user_setup(app) : Status::success();
        setup_done->set_value();
        return st;
    };
    base::start_thread("gtk-loop", [built, b = std::move(builder), c = std::move(config), o = std::move(options)]() mutable {
        auto g = build(std::move(b), std::move(c), std::move(o));
        if (!g) {
            built->set_value(fail(g.error()));
            return;
        }
        std::shared_ptr<Gtk> runtime = *g;
        built->set_value(runtime);
        runtime->run();
    }).detach();
    auto g = ready.get();
    if (!g) return g;
    setup_future.wait();
    return g;
}

Result<int> Gtk::wait_for_exit(std::chrono::milliseconds timeout) const {
    // The loop cannot end while its own thread waits here.
    if (impl_->is_loop_thread()) return fail("wait_for_exit called from the event-loop thread");
    std::unique_lock lock(impl_->exit_m);
    impl_->exit_cv.wait_for(lock, timeout, [&] { return impl_->loop_ended; });
    if (!impl_->loop_ended) return fail("the event loop did not end in time");
    return impl_->exit_code.value_or(0);
}

// ---- process -------------------------------------------------------------------------------

const AppConfiguration& Gtk::config() const { return impl_->config; }
std::vector<std::string> Gtk::process_args() const { return impl_->services.args; }

void Gtk::exit(int code) {
    Impl& d = *impl_;
    {
        std::lock_guard lock(d.exit_m);
        if (!d.exit_code) d.exit_code = code;
    }
    // g_main_loop_quit may be called from any thread; the posted quit covers a loop that
    // has not started running yet.
    g_main_loop_quit(d.main_loop.get());
    d.queue.post([loop = d.main_loop.get()] { g_main_loop_quit(loop); });
}

void Gtk::restart() {
    auto exe = current_executable();
    if (!exe) {
        std::fprintf(stderr, "could not restart: %s\n", exe.error().text.c_str());
    } else {
        std::vector<std::string> args = impl_->services.args;
        if (args.empty()) args.push_back(exe->string());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid;
        int rc = posix_spawn(&pid, exe->c_str(), nullptr, nullptr, argv.data(), environ);
        if (rc != 0) std::fprintf(stderr, "could not restart: %s\n", std::strerror(rc));
    }
    exit(0);
}

Result<fs::path> Gtk::app_data_dir() const { return runtime::app_data_dir(impl_->services.places); }

Result<fs::path> Gtk::local_data_dir() const { return runtime::local_data_dir(impl_->services.places); }

// ---- state store ---------------------------------------------------------------------------

bool Gtk::put_state(std::type_index type, std::shared_ptr<void> value) {
    return impl_->services.states.put(type, std::move(value));
}

std::shared_ptr<void> Gtk::find_state(std::type_index type) const { return impl_->services.states.find(type); }

// ---- threads -------------------------------------------------------------------------------

bool Gtk::post(std::function<void()> task) { return impl_->queue.post(std::move(task)); }
bool Gtk::is_loop_thread() const { return impl_->is_loop_thread(); }
bool Gtk::spawn(std::function<void()> task) { return impl_->pool->post(std::move(task)); }
bool Gtk::is_worker_thread() const { return impl_->pool->on_own_thread(); }

// ---- start at login ------------------------------------------------------------------------

Status Gtk::autostart_enable() { return enable_autostart(impl_->services.places); }

Status Gtk::autostart_disable() { return disable_autostart(impl_->services.places); }

Result<bool> Gtk::autostart_is_enabled() { return autostart_enabled(impl_->services.places); }

}  // namespace qk::runtime::gtk
