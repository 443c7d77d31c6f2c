#pragma once
// The update checker's world for a test: a program on the headless runtime with one
// AppState, built with the configuration's own builder but pointed at a feed on loopback
// and at the test's key pair; plus a recorder of standard error.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/app_state.h"
#include "runtime/headless.hpp"
#include "updates/feed_server.h"
#include "updates/signing.h"
#include "updates/updates.h"

namespace qk::app::testing {

// The configuration the program would be built with, but with its own feed and key.
runtime::AppConfiguration feed_configuration(std::vector<std::string> endpoints, std::string pubkey);

class UpdateWorld {
public:
    // Empties the pending-update slot: every test starts as the program does.
    UpdateWorld(std::vector<std::string> endpoints, std::vector<std::string> args = {"/opt/quellkey/quellkey"},
                std::string pubkey = update_key().setting);
    ~UpdateWorld();

    runtime::App app() const { return runtime_->app(); }
    runtime::headless::Headless& rt() const { return *runtime_; }
    void set_phase(LockPhase phase);
    // Payloads of "update-available", each sent to every window.
    std::vector<runtime::Json> update_events() const;
    // The download address of the pending update; none when the slot is empty.
    std::optional<std::string> pending_url() const;

private:
    std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
    std::shared_ptr<runtime::headless::Headless> runtime_;
};

// A release manifest with one entry per given platform key (or, with no keys, the
// top-level "url" and "signature").
std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                     const std::vector<std::string>& platform_keys = {"windows-x86_64-nsis"},
                     const std::string& notes = "Faster unlock.");

// Collects what is written to standard error (file descriptor 2) while it lives.
class StderrRecorder {
public:
    StderrRecorder();
    ~StderrRecorder();
    StderrRecorder(const StderrRecorder&) = delete;
    StderrRecorder& operator=(const StderrRecorder&) = delete;
    // Everything written so far.
    std::string text() const;

private:
    int saved_ = -1;
    std::filesystem::path file_;
};

// The folders installs left in the temporary folder.
std::vector<std::filesystem::path> install_folders();

}  // namespace qk::app::testing
