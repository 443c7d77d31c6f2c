// install_update and a lock that begins while the update downloads, through the page
// commands of the whole program: the lock keeps the keyboard, nothing is started, and the
// update waits for the next install. The installer's start is replaced by one that notes
// it and keeps the test program running.

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "lib/program.h"
#include "updates/pending_update.h"
#include "updates/world.h"

namespace qk::app::testing {
namespace {

using runtime::CommandOutcome;
using runtime::Json;
using namespace std::chrono_literals;

constexpr const char* kFeed = "/quellkey/latest.json";
constexpr const char* kDownload = "/download/Quellkey_1.2.0_x64-setup.exe";
constexpr const char* kKeptRunning = "the test keeps the program running";

const Json kLockArgs = {{"armDelayMs", 10000}, {"deviceIds", Json::array()}};

// Holds the answers of a feed server until it is opened (at the latest when it goes, so a
// failed test never leaves the server waiting), and tells when a request has come.
class Gate {
public:
    ~Gate() { open(); }
    std::function<void()> hook() {
        return [this] {
            std::call_once(asked_once_, [this] { asked_.set_value(); });
            opened_.wait();
        };
    }
    // Blocks until a request is waiting at the gate.
    void wait_asked() { asked_future_.wait(); }
    void open() {
        std::call_once(opened_once_, [this] { open_.set_value(); });
    }

private:
    std::promise<void> asked_, open_;
    std::future<void> asked_future_ = asked_.get_future();
    std::shared_future<void> opened_ = open_.get_future().share();
    std::once_flag asked_once_, opened_once_;
};

class InstallDuringLock : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string installer = "#!/bin/sh\nexit 0\n";
        feed_.serve(kFeed, 200, manifest("1.2.0", downloads_.url(kDownload), sign(update_key(), installer)));
        downloads_.serve(kDownload, 200, installer);
        ProgramOptions options;
        options.args = {"quellkey", "--autostart"};
        options.welcomed = true;
        options.update_endpoints = {feed_.url(kFeed)};
        options.update_pubkey = update_key().setting;
        program_ = std::make_unique<Program>(options);
        const CommandOutcome found = program_->call("check_for_update");
        ASSERT_TRUE(found.ok) << found.error;
        ASSERT_EQ(found.reply["version"], "1.2.0");
    }

    void TearDown() override {
        if (program_ && program_->phase() != LockPhase::idle) program_->end_session();
    }

    std::optional<std::string> pending_url() const {
        std::lock_guard lock(PENDING_UPDATE.mutex);
        if (!PENDING_UPDATE.update) return std::nullopt;
        return PENDING_UPDATE.update->entry.url;
    }

    // Asks for the install while the download is held, lets `during` run (a lock begins
    // there), then lets the download finish; the install's outcome.
    CommandOutcome install_with_download_held(const std::function<void()>& during) {
        Gate gate;
        downloads_.on_request(gate.hook());
        auto installed = program_->rt().invoke("main", "install_update");
        gate.wait_asked();  // the install has passed its first phase test and taken the update
        during();
        gate.open();
        CommandOutcome outcome = installed.get();
        downloads_.on_request({});  // the gate goes with this call
        return outcome;
    }

    // The "update-available" events sent to every window so far.
    std::vector<Json> updates_told() const {
        std::vector<Json> told;
        for (const auto& e : program_->rt().emissions())
            if (e.event == "update-available" && !e.target) told.push_back(e.payload);
        return told;
    }

    // Every start of an installer, which would have ended the program.
    std::vector<std::filesystem::path> started() const {
        std::lock_guard lock(starts_mutex_);
        return starts_;
    }

    FeedServer feed_;
    FeedServer downloads_;  // of its own, so the feed answers while a download is held
    std::unique_ptr<Program> program_;
    mutable std::mutex starts_mutex_;
    std::vector<std::filesystem::path> starts_;
    updater::InstallerStartOverride start_{[this](const updater::SavedInstaller& installer) -> runtime::Status {
        std::lock_guard lock(starts_mutex_);
        starts_.push_back(installer.program());
        return runtime::fail(kKeptRunning);
    }};
};

TEST_F(InstallDuringLock, ALockBegunDuringTheDownloadKeepsTheKeyboardAndTheUpdateWaits) {
    const std::size_t told_before = updates_told().size();
    const CommandOutcome installed = install_with_download_held([&] {
        const CommandOutcome lock = program_->call("start_lock", kLockArgs);
        ASSERT_TRUE(lock.ok) << lock.error;
    });
    ASSERT_FALSE(installed.ok);
    EXPECT_EQ(installed.error, "Unlock the keyboard before updating");
    EXPECT_TRUE(started().empty()) << "no installer was started";
    EXPECT_EQ(program_->rt().exit_code(), std::nullopt);
    EXPECT_NE(program_->phase(), LockPhase::idle) << "the lock goes on";
    EXPECT_TRUE(install_folders().empty()) << "the download is removed";
    EXPECT_EQ(pending_url(), downloads_.url(kDownload)) << "the update waits in the slot";
    // The pages hear of it again: one loaded again during the download never had.
    program_->rt().drain();
    const auto told = updates_told();
    ASSERT_EQ(told.size(), told_before + 1);
    EXPECT_EQ(told.back(), Json::parse(R"({"version":"1.2.0","currentVersion":"1.1.0","notes":"Faster unlock."})"));

    // Once the lock is over, the same update installs: downloaded again, and started.
    program_->end_session();
    const CommandOutcome again = program_->call("install_update");
    EXPECT_EQ(again.error, std::string("Couldn't install the update: ") + kKeptRunning);
    ASSERT_EQ(started().size(), 1u);
    EXPECT_EQ(started()[0].filename(), "Quellkey-1.2.0-setup");
    EXPECT_EQ(pending_url(), std::nullopt);
}

// A page that begins to listen for updates (the panel's, each time it is loaded again)
// hears of the one that waits, itself alone; a page listening for something else, or with
// no update waiting, hears nothing of it.
TEST_F(InstallDuringLock, APageThatBeginsToListenHearsOfTheWaitingUpdate) {
    auto told_to_main = [&] {
        program_->rt().drain();
        std::vector<Json> told;
        for (const auto& e : program_->rt().emissions())
            if (e.event == "update-available" && e.target == std::optional<std::string>("main")) told.push_back(e.payload);
        return told;
    };
    ASSERT_TRUE(told_to_main().empty());
    ASSERT_TRUE(program_->rt().listen("main", "lock-state", 1).ok());
    EXPECT_TRUE(told_to_main().empty());
    ASSERT_TRUE(program_->rt().listen("main", "update-available", 2).ok());
    EXPECT_EQ(told_to_main(),
              std::vector<Json>{Json::parse(R"({"version":"1.2.0","currentVersion":"1.1.0","notes":"Faster unlock."})")});

    feed_.serve(kFeed, 404);
    ASSERT_TRUE(program_->call("check_for_update").ok);
    ASSERT_EQ(pending_url(), std::nullopt);
    ASSERT_TRUE(program_->rt().listen("main", "update-available", 3).ok());
    EXPECT_EQ(told_to_main().size(), 1u) << "told of an update that no longer waits";
}

// "Later" keeps the card away until a check or an install gives the update again: the panel's
// page, loaded again meanwhile (its web process renewed), is not told of it, through any number
// of loads; one loaded again after such a check or install is. Putting off another version
// hides nothing.
TEST_F(InstallDuringLock, AnUpdatePutOffIsToldToAPageLoadedAgainOnlyOnceACheckOrAnInstallGivesItAgain) {
    const Json waiting = Json::parse(R"({"version":"1.2.0","currentVersion":"1.1.0","notes":"Faster unlock."})");
    std::uint64_t handler = 0;
    // What the panel's page hears, itself alone, as it is loaded again and listens.
    auto told_on_load = [&] {
        auto told_to_main = [&] {
            std::vector<Json> told;
            for (const auto& e : program_->rt().emissions())
                if (e.event == "update-available" && e.target == std::optional<std::string>("main"))
                    told.push_back(e.payload);
            return told;
        };
        program_->rt().drain();
        const std::size_t before = told_to_main().size();
        EXPECT_TRUE(program_->rt().load_page("main").ok());
        EXPECT_TRUE(program_->rt().listen("main", "update-available", ++handler).ok());
        program_->rt().drain();
        const auto told = told_to_main();
        return std::vector<Json>(told.begin() + static_cast<std::ptrdiff_t>(before), told.end());
    };
    auto put_off = [&](const char* version) {
        const CommandOutcome out = program_->call("put_off_update", {{"version", version}});
        EXPECT_TRUE(out.ok) << out.error;
        EXPECT_EQ(out.reply, nullptr);
    };
    const std::vector<Json> card = {waiting};
    const std::vector<Json> no_card = {};

    EXPECT_EQ(told_on_load(), card) << "not put off";
    put_off("1.3.0");
    EXPECT_EQ(told_on_load(), card) << "another version put off";

    put_off("1.2.0");
    EXPECT_EQ(told_on_load(), no_card) << "put off";
    EXPECT_EQ(told_on_load(), no_card) << "put off, loaded again twice";
    EXPECT_EQ(pending_url(), downloads_.url(kDownload)) << "the update still waits to be installed";
    ASSERT_TRUE(program_->call("check_for_update").ok);
    EXPECT_EQ(told_on_load(), card) << "a check found it again";

    put_off("1.2.0");
    EXPECT_EQ(told_on_load(), no_card) << "put off again";
    const CommandOutcome installed = install_with_download_held([&] {
        ASSERT_TRUE(program_->call("start_lock", kLockArgs).ok);
    });
    ASSERT_EQ(installed.error, "Unlock the keyboard before updating");
    EXPECT_EQ(told_on_load(), card) << "an install gave it back";
}

// A check that answered while the update downloaded is newer than the update the install
// took: its answer stays in the slot, whether it found another update or none.
TEST_F(InstallDuringLock, ACheckThatAnsweredDuringTheDownloadKeepsItsAnswer) {
    struct Newer {
        const char* name;
        std::function<void(FeedServer& feed, const FeedServer& downloads)> serve;
        std::function<std::optional<std::string>(const FeedServer& downloads)> slot;
        // What the pages are told from the install on: the check's update, and nothing of
        // the one the install took.
        std::vector<Json> told;
    };
    const Newer cases[] = {
        {"found 1.3.0",
         [](FeedServer& feed, const FeedServer& downloads) {
             feed.serve(kFeed, 200, manifest("1.3.0", downloads.url("/1.3.0.exe"), sign(update_key(), "1.3.0")));
         },
         [](const FeedServer& downloads) { return std::optional<std::string>(downloads.url("/1.3.0.exe")); },
         {Json::parse(R"({"version":"1.3.0","currentVersion":"1.1.0","notes":"Faster unlock."})")}},
        {"found none", [](FeedServer& feed, const FeedServer&) { feed.serve(kFeed, 404); },
         [](const FeedServer&) { return std::optional<std::string>(); }, {}},
    };
    for (const Newer& c : cases) {
        SCOPED_TRACE(c.name);
        if (program_->phase() != LockPhase::idle) program_->end_session();
        feed_.serve(kFeed, 200, manifest("1.2.0", downloads_.url(kDownload), sign(update_key(), "#!/bin/sh\nexit 0\n")));
        ASSERT_TRUE(program_->call("check_for_update").ok);
        ASSERT_EQ(pending_url(), downloads_.url(kDownload));
        c.serve(feed_, downloads_);

        const std::size_t told_before = updates_told().size();
        const CommandOutcome installed = install_with_download_held([&] {
            ASSERT_TRUE(program_->call("check_for_update").ok);
            ASSERT_TRUE(program_->call("start_lock", kLockArgs).ok);
        });
        EXPECT_EQ(installed.error, "Unlock the keyboard before updating");
        EXPECT_EQ(pending_url(), c.slot(downloads_));
        program_->rt().drain();
        const auto told = updates_told();
        EXPECT_EQ(std::vector<Json>(told.begin() + static_cast<std::ptrdiff_t>(told_before), told.end()), c.told)
            << "a card for the update the install took";
        EXPECT_TRUE(started().empty());
        EXPECT_TRUE(install_folders().empty());
    }
}

// Whether another thread waits for `m`, which the calling thread holds: glibc marks a held
// mutex contended (its lock word 2) before a thread goes to sleep on it, and only the
// unlock clears the mark.
bool another_thread_waits_for(std::mutex& m) {
    return __atomic_load_n(&m.native_handle()->__data.__lock, __ATOMIC_ACQUIRE) == 2;
}

// The last phase test and the installer's start are one step under the session's lock:
// at the start the lock is held and the phase is idle, and a lock asked for at that very
// moment begins only once the start is over (here: has failed).
TEST_F(InstallDuringLock, NoLockCanBeginBetweenTheLastPhaseTestAndTheInstallersStart) {
    AppState& state = program_->state();
    bool session_free_at_start = true;
    std::optional<LockPhase> phase_at_start;
    bool lock_waits_at_start = false;
    bool lock_replied_at_start = false;
    std::optional<LockPhase> phase_at_end_of_start;
    std::future<CommandOutcome> lock;
    updater::InstallerStartOverride start([&](const updater::SavedInstaller&) -> runtime::Status {
        // Another thread finds the session's lock taken. (Asked before any lock is asked
        // for, so only the install can be holding it.)
        session_free_at_start = std::async(std::launch::async, [&state] {
                                    if (!state.mutex.try_lock()) return false;
                                    state.mutex.unlock();
                                    return true;
                                }).get();
        // Held by this thread, so the phase is read as the install's last test saw it.
        phase_at_start = state.record.phase;
        // A page asks for a lock now; its session waits on the loop for the lock held here.
        lock = program_->rt().invoke("main", "start_lock", kLockArgs);
        // The start goes on only once the request has been answered or has come to wait for
        // the session's lock: a lock that could begin during the start, or part of it, has
        // begun by then.
        const auto hang_guard = std::chrono::steady_clock::now() + 20s;
        while (lock.wait_for(1ms) != std::future_status::ready && !another_thread_waits_for(state.mutex) &&
               std::chrono::steady_clock::now() < hang_guard) {
        }
        lock_waits_at_start = another_thread_waits_for(state.mutex);
        lock_replied_at_start = lock.wait_for(0s) == std::future_status::ready;
        phase_at_end_of_start = state.record.phase;
        return runtime::fail(kKeptRunning);
    });

    const CommandOutcome installed = program_->call("install_update");
    EXPECT_EQ(installed.error, std::string("Couldn't install the update: ") + kKeptRunning);
    EXPECT_FALSE(session_free_at_start) << "the installer starts under the session's lock";
    EXPECT_EQ(phase_at_start, LockPhase::idle);
    EXPECT_TRUE(lock_waits_at_start) << "the lock asked for during the start waits for the session's lock";
    EXPECT_FALSE(lock_replied_at_start) << "a lock began during the start";
    EXPECT_EQ(phase_at_end_of_start, LockPhase::idle) << "a lock began during the start";
    ASSERT_TRUE(lock.valid());
    ASSERT_EQ(lock.wait_for(20s), std::future_status::ready) << "the lock asked for during the start never began";
    const CommandOutcome begun = lock.get();
    ASSERT_TRUE(begun.ok) << begun.error;
    EXPECT_EQ(begun.reply["phase"], "arming");
    EXPECT_TRUE(install_folders().empty()) << "an installer that did not start is removed";
}

// The pages hear of the slot's updates in the order the slot was written, whoever tells of
// one: an update on its way to the pages while a check writes a newer one reaches them before
// that check's, never after it, so the card ends on what the slot holds.
TEST_F(InstallDuringLock, ThePagesHearOfTheSlotsUpdatesInTheOrderItWasWritten) {
    const Json newer = Json::parse(R"({"version":"1.3.0","currentVersion":"1.1.0","notes":"Faster unlock."})");
    struct Teller {
        const char* name;
        // Tells the pages of the 1.2.0 update that the slot holds, or makes the slot hold it.
        std::function<void()> tell;
    };
    const Teller tellers[] = {
        {"a check", [&] { ASSERT_TRUE(program_->call("check_for_update").ok); }},
        {"a page that begins to listen", [&] { ASSERT_TRUE(program_->rt().listen("main", "update-available", 7).ok()); }},
        {"an install that gives its update back",
         [&] {
             const CommandOutcome installed = install_with_download_held([&] {
                 ASSERT_TRUE(program_->call("start_lock", kLockArgs).ok);
             });
             ASSERT_EQ(installed.error, "Unlock the keyboard before updating");
         }},
    };
    for (const Teller& c : tellers) {
        SCOPED_TRACE(c.name);
        if (program_->phase() != LockPhase::idle) program_->end_session();
        feed_.serve(kFeed, 200, manifest("1.2.0", downloads_.url(kDownload), sign(update_key(), "#!/bin/sh\nexit 0\n")));
        ASSERT_TRUE(program_->call("check_for_update").ok);

        // As the 1.2.0 update is told, a check that finds 1.3.0 runs, and the telling goes on
        // once that check has ended or waits for the slot.
        std::atomic<bool> held{false};
        std::future<runtime::Result<std::optional<UpdateInfo>>> newer_check;
        bool check_ended_or_waits = false;
        program_->rt().on_emission([&](const runtime::headless::Emission& e) {
            if (e.event != "update-available" || e.payload["version"] != "1.2.0" || held.exchange(true)) return;
            feed_.serve(kFeed, 200, manifest("1.3.0", downloads_.url("/1.3.0.exe"), sign(update_key(), "1.3.0")));
            newer_check = std::async(std::launch::async, [app = program_->app()] { return run_update_check(app); });
            const auto hang_guard = std::chrono::steady_clock::now() + 20s;
            while (newer_check.wait_for(1ms) != std::future_status::ready &&
                   !another_thread_waits_for(PENDING_UPDATE.mutex) && std::chrono::steady_clock::now() < hang_guard) {
            }
            check_ended_or_waits = std::chrono::steady_clock::now() < hang_guard;
        });
        c.tell();
        ASSERT_TRUE(held) << "the 1.2.0 update was never told";
        ASSERT_TRUE(newer_check.valid());
        const auto found = newer_check.get();
        program_->rt().on_emission({});
        ASSERT_TRUE(check_ended_or_waits) << "the newer check neither ended nor waited for the slot";
        ASSERT_TRUE(found.ok()) << found.error().text;
        EXPECT_EQ(pending_url(), downloads_.url("/1.3.0.exe"));

        std::vector<Json> heard;
        for (const auto& e : program_->rt().emissions_to("main"))
            if (e.event == "update-available") heard.push_back(e.payload);
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(heard.back(), newer) << "the panel's card ends on an update the slot no longer holds";
    }
}

}  // namespace
}  // namespace qk::app::testing
