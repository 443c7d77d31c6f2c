/*
 * Prepares every update test program: loopback traffic bypasses proxies, and the temporary folder
 * is moved to a private folder that is removed after the run. UpdateWorld empties the shared
 * pending-update slot, then starts a headless runtime whose configuration differs from the
 * defaults only in feed endpoints and key. Its accessors read that runtime's emissions and the
 * slot under its mutex. StderrRecorder sends file descriptor 2 into a file for as long as it
 * lives. install_folders looks in the moved temporary folder, so it sees only this run's installs.
 */
#include "updates/world.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "config/app_config.hpp"
#include "runtime/assets.hpp"
#include "updates/pending_update.h"

namespace qk::app::testing {

namespace {

// Every test program of this folder: loopback talk never goes through a proxy of the
// machine, and installs write into a temporary folder of the test run's own.
class UpdateTestEnvironment : public ::testing::Environment {
public:
    // Both spellings are set because programs read either one.
    void SetUp() override {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        // The folder is made under the old temporary folder; after TMPDIR changes, later
        // temp_directory_path calls on POSIX land inside it.
        std::string pattern = (std::filesystem::temp_directory_path() / "qk-updates-tmp-XXXXXX").string();
        // A failed assertion returns early and leaves TMPDIR untouched.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        ::setenv("TMPDIR", folder_.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

private:
    std::filesystem::path folder_;
};

// Registered during static initialization; gtest takes ownership of the object and runs SetUp
// before any test.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new UpdateTestEnvironment);

}  // namespace

runtime::AppConfiguration feed_configuration(std::vector<std::string> endpoints, std::string pubkey) {
    auto constants = config::default_constants();
    constants.updater_endpoints = std::move(endpoints);
    constants.updater_pubkey = std::move(pubkey);
    auto built = config::build_app_config(runtime::make_asset_table({{"/index.html", "<!doctype html><p>panel</p>"}}),
                                          constants);
    // If the build failed, the dereference below aborts through the result's misread check, after
    // this expectation has reported the error.
    EXPECT_TRUE(built.ok()) << built.error();
    return std::move(*built);
}

UpdateWorld::UpdateWorld(std::vector<std::string> endpoints, std::vector<std::string> args, std::string pubkey) {
    {
        // The slot is process-wide, so an earlier test's update would otherwise still be there.
        std::lock_guard lock(PENDING_UPDATE.mutex);
        PENDING_UPDATE.update.reset();
    }
    runtime::AppBuilder builder;
    // The runtime holds the same AppState that set_phase changes.
    builder.manage(state_);
    runtime::headless::Options options;
    options.args = std::move(args);
    runtime_ = runtime::headless::Headless::start(std::move(builder),
                                                  feed_configuration(std::move(endpoints), std::move(pubkey)),
                                                  std::move(options));
}

UpdateWorld::~UpdateWorld() { runtime_->shutdown(); }

void UpdateWorld::set_phase(LockPhase phase) {
    std::lock_guard lock(state_->mutex);
    state_->record.phase = phase;
}

std::vector<runtime::Json> UpdateWorld::update_events() const {
    std::vector<runtime::Json> out;
    for (const auto& e : runtime_->emissions()) {
        if (e.event == "update-available") {
            // An emission with no target is a broadcast.
            EXPECT_FALSE(e.target.has_value()) << "sent to every window";
            out.push_back(e.payload);
        }
    }
    return out;
}

std::optional<std::string> UpdateWorld::pending_url() const {
    std::lock_guard lock(PENDING_UPDATE.mutex);
    if (!PENDING_UPDATE.update) return std::nullopt;
    return PENDING_UPDATE.update->entry.url;
}

std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                     const std::vector<std::string>& platform_keys, const std::string& notes) {
    runtime::Json m = {{"version", version}, {"notes", notes}, {"pub_date", "2026-11-02T09:30:00Z"}};
    // With no platform keys the manifest uses the top-level form.
    if (platform_keys.empty()) {
        m["url"] = url;
        m["signature"] = signature;
    } else {
        runtime::Json platforms = runtime::Json::object();
        for (const auto& key : platform_keys) platforms[key] = {{"url", url}, {"signature", signature}};
        m["platforms"] = platforms;
    }
    return m.dump();
}

StderrRecorder::StderrRecorder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qk-stderr-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    file_ = pattern;
    // Flushing first makes earlier buffered output go to the old target; the saved duplicate lets
    // the destructor restore it.
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrRecorder::~StderrRecorder() {
    // Buffered text is flushed into the file before fd 2 points back.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
}

std::string StderrRecorder::text() const {
    // Without the flush, text still in stdio's buffer would be missing.
    std::fflush(stderr);
    return read_file(file_);
}

std::vector<std::filesystem::path> install_folders() {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
        if (entry.path().filename().string().starts_with("quellkey-update-")) out.push_back(entry.path());
    }
    return out;
}

}  // namespace qk::app::testing
