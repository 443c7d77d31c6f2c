#pragma once
// The whole program on the headless runtime, started as app_main starts it: the builder
// of start-up with `prepare_app` and `dispatch_command`, in a fresh per-user folder. The
// two background threads are recorded instead of started (they never end), and failures
// of runtime calls can be set up before `prepare_app` runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "keylock/sim_port.h"
#include "lib/app_state.h"
#include "lib/launch.h"
#include "lib/startup.h"
#include "lib/system_status.h"
#include "runtime/headless.hpp"
#include "shell/panel.h"

namespace qk::app::testing {

namespace headless = runtime::headless;

struct Failure {
    headless::Op op;
    std::string text;
    std::optional<std::string> target;
};

struct ProgramOptions {
    std::vector<std::string> args = {"quellkey"};
    bool welcomed = false;  // the first-run marker exists before the start
    runtime::Theme theme = runtime::Theme::light;
    std::vector<runtime::Monitor> monitors = {headless::Options::default_monitor()};
    std::vector<Failure> failures = {};  // in place before prepare_app runs
    std::size_t workers = 4;
    // Files in the application-data folder before the start (name, content).
    std::vector<std::pair<std::string, std::string>> files = {};
    // The real "update-checker" and "system-watcher" (for a process of their own only).
    bool real_background_threads = false;
    // The update feed's endpoints; none leaves the updater unconfigured.
    std::vector<std::string> update_endpoints = {};
    // The key installs are verified against; a check reads none.
    std::string update_pubkey = "unused";
};

// What start-up did with the background threads.
struct ThreadLog {
    std::mutex m;
    std::vector<std::string> started;
    bool launch_info_in_place = true;  // at every start
    std::vector<std::string> names() {
        std::lock_guard lock(m);
        return started;
    }
};

class Program {
public:
    explicit Program(ProgramOptions options = {}) {
        keylock::sim::reset();
        SYSTEM_REFRESH_REQUESTED.store(false);
        // Start-up arms this once per process; a test never inherits another's.
        SHOW_PANEL_WHEN_READY.store(false);
        home_ = std::filesystem::temp_directory_path() /
                ("qk-program-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::remove_all(home_);
        std::filesystem::create_directories(data_dir());
        if (options.welcomed) std::ofstream(data_dir() / "welcomed-v1") << "1";
        for (const auto& [name, content] : options.files) std::ofstream(data_dir() / name) << content;

        auto log = log_;
        auto record = [log](const char* name) {
            return [log, name](const runtime::App& app) {
                std::lock_guard lock(log->m);
                log->started.emplace_back(name);
                log->launch_info_in_place = log->launch_info_in_place && app.try_state<LaunchInfo>() != nullptr;
            };
        };
        runtime::AppBuilder builder =
            options.real_background_threads
                ? quellkey_builder()
                : quellkey_builder(BackgroundThreads{record("update-checker"), record("system-watcher")});
        builder.setup = [inner = builder.setup, failures = options.failures](runtime::App app) {
            auto& h = dynamic_cast<headless::Headless&>(app.runtime());
            for (const Failure& f : failures) h.fail_on(f.op, f.text, f.target);
            return inner(app);
        };
        headless::Options o;
        o.args = options.args;
        o.theme = options.theme;
        o.monitors = options.monitors;
        o.config_home = home_ / "config";
        o.data_home = home_ / "data";
        o.workers = options.workers;
        runtime_ = headless::Headless::start(std::move(builder), config(options.update_endpoints, options.update_pubkey),
                                              std::move(o));
    }

    ~Program() {
        // Delayed actions (a fade, the panel after the tour) hold the application; they
        // are let finish so none acts on a folder that is already gone.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (runtime_.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        runtime_->shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    static runtime::AppConfiguration config(const std::vector<std::string>& update_endpoints,
                                            const std::string& update_pubkey = "unused") {
        runtime::AppConfiguration c;
        c.product_name = "Quellkey";
        c.version = "1.1.0";
        c.identifier = "app.quellkey.desktop";
        if (!update_endpoints.empty())
            c.plugins["updater"] = runtime::Json{{"endpoints", update_endpoints}, {"pubkey", update_pubkey}};
        return c;
    }

    headless::Headless& rt() const { return *runtime_; }
    runtime::App app() const { return runtime_->app(); }
    AppState& state() const { return app().state<AppState>(); }
    ThreadLog& threads() const { return *log_; }
    std::filesystem::path data_dir() const { return home_ / "config" / "app.quellkey.desktop"; }
    std::filesystem::path marker() const { return data_dir() / "welcomed-v1"; }

    // A page's command from the panel, and its outcome.
    runtime::CommandOutcome call(std::string name, runtime::Json args = runtime::Json::object()) const {
        return runtime_->invoke("main", std::move(name), std::move(args)).get();
    }

    bool visible(std::string_view label) const {
        auto w = runtime_->window(label);
        return w && w->visible;
    }

    LockPhase phase() const {
        std::lock_guard lock(state().mutex);
        return state().record.phase;
    }

    // Ends a running session and waits until it is over: the unlock, which runs on a thread
    // of its own, has run to its end, and the session's timer has seen the end at its next
    // tick and stopped.
    void end_session() {
        std::uint64_t generation = 0;
        bool running = false;
        {
            std::lock_guard lock(state().mutex);
            generation = state().record.generation;
            running = state().record.phase != LockPhase::idle;
        }
        // A running session's timer lives at least as long as the session; it takes its
        // name once it runs.
        if (running && !wait_until([] { return threads_named("lock-timer") > 0; }))
            ADD_FAILURE() << "the running session has no timer";
        runtime_->invoke("main", "unlock").get();
        // The unlock moves the session on first, on its named thread.
        if (!wait_until([&] {
                std::lock_guard lock(state().mutex);
                return state().record.generation != generation;
            }))
            ADD_FAILURE() << "the unlock never ended the session";
        if (!wait_until([] { return threads_named("unlock") == 0; })) ADD_FAILURE() << "the unlock never ended";
        if (!wait_until([] { return threads_named("lock-timer") == 0; }))
            ADD_FAILURE() << "the ended session's timer never stopped";
    }

private:
    // How many threads of this process carry `name`.
    static int threads_named(const std::string& name) {
        int found = 0;
        std::error_code ec;
        for (std::filesystem::directory_iterator task("/proc/self/task", ec), end; !ec && task != end;
             task.increment(ec)) {
            // A thread that ends meanwhile has no name left to read.
            std::ifstream comm(task->path() / "comm");
            std::string seen;
            if (std::getline(comm, seen) && seen == name) ++found;
        }
        return found;
    }
    // Whether `done` came true before the guard against a hang ran out.
    template <class Done>
    static bool wait_until(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path home_;
    std::shared_ptr<ThreadLog> log_ = std::make_shared<ThreadLog>();
    std::shared_ptr<headless::Headless> runtime_;
};

}  // namespace qk::app::testing
