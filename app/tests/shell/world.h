#pragma once
// A headless desktop for the window tests: the runtime with its own event loop, the one
// AppState, a private application-data folder, and a virtual clock on which the delayed
// actions (a fade, a save, a preview's end) wait until the test lets their time pass.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/app_state.h"
#include "runtime/clock.hpp"
#include "runtime/headless.hpp"
#include "shell/island_prefs.h"

namespace qk::app::testing {

namespace rt = qk::runtime;
namespace hl = qk::runtime::headless;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder removed again when the test ends.
struct TempDir {
    fs::path path;
    TempDir() {
        std::random_device rd;
        path = fs::temp_directory_path() / ("qk-shell-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

inline rt::AppConfiguration shell_config() {
    rt::AppConfiguration c;
    c.product_name = "Quellkey";
    c.version = "1.1.0";
    c.identifier = "app.quellkey.desktop";
    return c;
}

// Polls `done` until it holds or `limit` has passed; true when it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct World {
    // First, so that the clock is in place before the runtime starts and stays until it
    // has gone.
    std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
    rt::ClockOverride use_clock{clock};
    TempDir home;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::shared_ptr<hl::Headless> h;
    rt::App app;

    explicit World(std::vector<rt::Monitor> monitors = {hl::Options::default_monitor()},
                   std::optional<std::size_t> primary = 0)
        : h(start(monitors, primary)), app(h->app()) {}

    std::shared_ptr<hl::Headless> start(std::vector<rt::Monitor> monitors, std::optional<std::size_t> primary) {
        rt::AppBuilder builder;
        builder.manage(state);
        hl::Options options;
        options.monitors = std::move(monitors);
        options.primary = primary;
        options.config_home = home.path;
        options.data_home = home.path / "data";
        return hl::Headless::start(std::move(builder), shell_config(), std::move(options));
    }

    // Delayed actions (a fade, a save, a preview's end) hold the application; their time
    // is let run out, and the test ends only once they are done, so none of them acts on a
    // folder that is already removed.
    ~World() {
        wait_until(
            [&] {
                clock->advance_to_next();
                return h.use_count() <= 2;  // `h` and `app`
            },
            10000ms);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    fs::path data_dir() const { return home.path / "app.quellkey.desktop"; }

    // Once `sleepers` delayed actions sleep on the clock, lets `span` pass and waits until
    // what the woken ones do is done.
    bool pass(rt::SteadyClock::duration span, std::size_t sleepers = 0) const {
        return clock->wait_for_sleepers(sleepers) && clock->run_for(span);
    }

    void set_phase(LockPhase phase) {
        std::lock_guard lock(state->mutex);
        state->record.phase = phase;
    }

    // The events of one name a window labelled `label` received, in order.
    std::vector<rt::Json> payloads_to(std::string_view label, std::string_view event) const {
        std::vector<rt::Json> out;
        for (const auto& e : h->emissions_to(label))
            if (e.event == event) out.push_back(e.payload);
        return out;
    }
    // The events of one name sent to every window.
    std::vector<rt::Json> broadcasts(std::string_view event) const {
        std::vector<rt::Json> out;
        for (const auto& e : h->emissions())
            if (!e.target && e.event == event) out.push_back(e.payload);
        return out;
    }
    std::size_t count(hl::Op op, std::string_view target) const {
        std::size_t n = 0;
        for (const auto& c : h->calls(op))
            if (c.target == target) ++n;
        return n;
    }
};

}  // namespace qk::app::testing
