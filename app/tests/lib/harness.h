#pragma once
// A program on the headless runtime, as start-up leaves it for the session: one AppState,
// the tray icon "main" with the idle image, the hidden panel, and the simulated engine
// reset. Its per-user folders live in a fresh temporary folder. Its time is a virtual
// clock that only the test moves: the timer ticks, the arming ends and the after-glow
// runs out when the test lets that much time pass, exactly then.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "keylock/sim_port.h"
#include "lib/app_state.h"
#include "lib/system_status.h"
#include "runtime/clock.hpp"
#include "runtime/headless.hpp"
#include "shell/panel.h"

namespace qk::app::testing {

namespace headless = runtime::headless;

// Polls `done` until it holds or `timeout` passes; true when it held.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline runtime::AppConfiguration test_configuration() {
    runtime::AppConfiguration config;
    config.product_name = "Quellkey";
    config.version = "1.1.0";
    config.identifier = "app.quellkey.desktop";
    return config;
}

inline std::vector<runtime::Monitor> two_monitors() {
    return {headless::make_monitor(0, 0, 1920, 1080, 1.0, 40, "LEFT"),
            headless::make_monitor(1920, 0, 2560, 1440, 2.0, 0, "RIGHT")};
}

class Harness {
public:
    explicit Harness(std::vector<runtime::Monitor> monitors = two_monitors(), bool with_panel = true) {
        keylock::sim::reset();
        SYSTEM_REFRESH_REQUESTED.store(false);
        home_ = std::filesystem::temp_directory_path() /
                ("qk-lib-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::remove_all(home_);
        std::filesystem::create_directories(home_);

        runtime::AppBuilder builder;
        builder.manage(state_);
        builder.setup = [with_panel](runtime::App app) -> runtime::Status {
            runtime::TrayBuilder tray;
            tray.id = "main";
            tray.icon = tray_icon_image(false);
            tray.tooltip = std::string(tray_tooltip(LockPhase::idle));
            if (auto built = app.build_tray(std::move(tray)); !built) return built;
            return with_panel ? create_panel_window(app) : runtime::Status::success();
        };
        headless::Options options;
        options.monitors = std::move(monitors);
        options.config_home = home_ / "config";
        options.data_home = home_ / "data";
        runtime_ = headless::Headless::start(std::move(builder), test_configuration(), std::move(options));
    }

    // The session's threads still asleep (a timer, an after-glow) hold the application:
    // their time is let run out, so that each sees its ended session and stops, and the
    // test ends only once they have, so none of them sleeps on the next test's clock.
    ~Harness() {
        wait_until(
            [&] {
                clock_->advance_to_next();
                return runtime_.use_count() <= 1;
            },
            std::chrono::seconds(10));
        runtime_->shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    runtime::App app() const { return runtime_->app(); }
    headless::Headless& rt() const { return *runtime_; }
    AppState& state() const { return *state_; }
    const std::filesystem::path& home() const { return home_; }

    SessionRecord& record_unlocked() { return state_->record; }

    runtime::VirtualClock& clock() const { return *clock_; }
    // Waits until `sleepers` threads sleep on the clock: a timer just started or done
    // with its tick, an after-glow just begun.
    bool asleep(std::size_t sleepers = 1) const { return clock_->wait_for_sleepers(sleepers); }
    // One tick of the session timer: once `sleepers` threads sleep (the timer among them,
    // due first), 200 ms pass and the test waits until what they woke to do is done.
    bool tick(std::size_t sleepers = 1) const { return asleep(sleepers) && clock_->run_for(std::chrono::milliseconds(200)); }

    LockPhase phase() const {
        std::lock_guard lock(state_->mutex);
        return state_->record.phase;
    }

    std::vector<runtime::Json> payloads(std::string_view event) const {
        std::vector<runtime::Json> out;
        for (const auto& emission : runtime_->emissions()) {
            if (emission.event == event && !emission.target) out.push_back(emission.payload);
        }
        return out;
    }

    std::vector<std::string> labels_with(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const std::string& label : app().window_labels()) {
            if (label.starts_with(prefix)) out.push_back(label);
        }
        return out;
    }

    std::string tray_tooltip_now() const {
        runtime_->drain();
        auto tray = runtime_->tray("main");
        return tray ? tray->tooltip : std::string{};
    }
    runtime::Image tray_image_now() const {
        runtime_->drain();
        auto tray = runtime_->tray("main");
        return tray ? tray->icon : runtime::Image{};
    }

    // Waits until the session is idle, then lets its timer reach its next tick, where it
    // sees that the session ended and stops.
    void settle() {
        ASSERT_TRUE(wait_until([&] { return phase() == LockPhase::idle; }));
        ASSERT_TRUE(tick());
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    // First, so that the clock is in place before the runtime starts and stays until it
    // has gone.
    std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
    runtime::ClockOverride use_clock_{clock_};
    std::filesystem::path home_;
    std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
    std::shared_ptr<headless::Headless> runtime_;
};

}  // namespace qk::app::testing
