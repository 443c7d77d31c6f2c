// install_update: the phase and slot rules, and every way a download can fail to become
// a running installer. A fake installer notes when it runs; none of these may start it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "updates/pending_update.h"
#include "updates/world.h"

namespace qk::app::testing {
namespace {

constexpr const char* kFeed = "/quellkey/latest.json";
constexpr const char* kDownload = "/download/Quellkey_1.2.0_x64-setup.exe";

// A feed offering 1.2.0 whose installer, if it ever ran, would leave a file behind.
class InstallFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The installer is a shell script whose only effect is to create installer-ran in the
        // temporary folder, so installer_ran() turns true if anything ever executes these bytes.
        installer_ = "#!/bin/sh\n: > '" + (work_ / "installer-ran").string() + "'\n";
        // By default the feed signs exactly these bytes with the update key, so the signature
        // alone would pass. Each refusal test therefore breaks something else, or calls offer()
        // again before check().
        offer(sign(update_key(), installer_));
        feed_.serve(kDownload, 200, installer_);
        // The world is built after the feed is serving, and the feed's address is the only one it
        // checks.
        world_ = std::make_unique<UpdateWorld>(std::vector<std::string>{feed_.url(kFeed)});
    }

    // Replaces the manifest the feed serves, using whatever signature text the caller built.
    void offer(const std::string& signature) {
        feed_.serve(kFeed, 200, manifest("1.2.0", feed_.url(kDownload), signature));
    }

    // Fills the pending-update slot by running a check that must succeed and find an update.
    // Because this is a void helper, a failed ASSERT here ends only the helper, not the calling
    // test.
    void check() {
        auto found = check_for_update(world_->app());
        ASSERT_TRUE(found.ok()) << found.error();
        ASSERT_TRUE(found->has_value());
    }

    bool installer_ran() const { return std::filesystem::exists(work_ / "installer-ran"); }

    TempDir work_;
    FeedServer feed_;
    std::string installer_;
    std::unique_ptr<UpdateWorld> world_;
};

// A fresh world has not checked yet, so its slot is empty and the install refuses before any
// download.
TEST_F(InstallFixture, NothingFoundYetIsNothingToInstall) {
    auto installed = install_update(world_->app());
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "No update is ready to install");
}

TEST_F(InstallFixture, WhileArmingOrLockedTheUpdateWaitsForTheUnlock) {
    check();
    feed_.serve(kDownload, 404);  // so the install that proves the slot kept it stops early
    // Both non-idle phases are refused with the same text, and afterwards the slot still holds the
    // found download address.
    for (LockPhase phase : {LockPhase::arming, LockPhase::locked}) {
        world_->set_phase(phase);
        auto installed = install_update(world_->app());
        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.error(), "Unlock the keyboard before updating");
        EXPECT_EQ(world_->pending_url(), feed_.url(kDownload));
    }
    // Back at idle, the install gets past the phase rule and reaches the download, whose 404 gives
    // the "Couldn't install" prefix; that proves the two refusals kept the update. rfind with
    // position 0 is a starts-with test.
    world_->set_phase(LockPhase::idle);
    auto installed = install_update(world_->app());
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().text.rfind("Couldn't install the update: ", 0), 0u) << installed.error();
}

TEST_F(InstallFixture, ACheckThatFoundNothingEmptiesWhatAnEarlierOneFound) {
    check();
    // A 404 feed makes the check succeed with nothing found, which clears the slot the first check
    // filled.
    feed_.serve(kFeed, 404);
    ASSERT_TRUE(check_for_update(world_->app()).ok());
    EXPECT_EQ(install_update(world_->app()).error(), "No update is ready to install");
}

TEST_F(InstallFixture, AFailedCheckLeavesTheUpdateInstallable) {
    check();
    // An HTML body is not a manifest, so this check fails, and a failed check must leave the slot
    // as it was.
    feed_.serve(kFeed, 200, "<html>Maintenance</html>");
    ASSERT_FALSE(check_for_update(world_->app()).ok());
    feed_.serve(kDownload, 404);
    // Clearing the request log leaves only what the install itself asks for: exactly one download
    // request and no new feed fetch.
    feed_.forget_requests();
    auto installed = install_update(world_->app());
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(feed_.paths(), (std::vector<std::string>{kDownload})) << "the earlier update was downloaded";
}

TEST_F(InstallFixture, ADownloadAnswered404IsRefusedNamingTheStatusAndEmptiesTheSlot) {
    check();
    feed_.serve(kDownload, 404);
    feed_.forget_requests();
    auto installed = install_update(world_->app());
    ASSERT_FALSE(installed.ok());
    // The error names both the download address and the status it answered with.
    EXPECT_EQ(installed.error(), "Couldn't install the update: the download of " + feed_.url(kDownload) +
                                     " answered with status 404");
    ASSERT_EQ(feed_.requests().size(), 1u);
    // The request asks for raw bytes and identifies itself in its user-agent by the running
    // version, 1.1.0 here.
    EXPECT_EQ(feed_.requests()[0].headers.at("accept"), "application/octet-stream");
    EXPECT_EQ(feed_.requests()[0].headers.at("user-agent"), "Quellkey/1.1.0 updater");
    // A failed download empties the slot, so a second install finds nothing ready.
    EXPECT_EQ(install_update(world_->app()).error(), "No update is ready to install");
    EXPECT_FALSE(installer_ran());
}

TEST_F(InstallFixture, ADownloadRedirectedToAFileIsRefusedNamingTheRedirect) {
    check();
    // The download answers with a redirect to a local file address. Only http and https redirects
    // are followed, and the error is reported as no answer from the original address.
    feed_.redirect(kDownload, "file:///etc/passwd");
    auto installed = install_update(world_->app());
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "Couldn't install the update: no answer from " + feed_.url(kDownload) +
                                     ": a redirect to file:///etc/passwd was refused: only http and https "
                                     "addresses are followed");
    EXPECT_FALSE(installer_ran());
}

TEST_F(InstallFixture, ADownloadBrokenOffMidTransferIsRefusedAndNothingStarted) {
    check();
    // The third Reply field makes the server stop after half the installer's bytes, so the
    // transfer breaks off.
    feed_.serve(kDownload, FeedServer::Reply{200, installer_, installer_.size() / 2});
    // Records everything written to stderr during the install; it must stay empty.
    StderrRecorder err;
    auto installed = install_update(world_->app());
    ASSERT_FALSE(installed.ok());
    // Only the start of the text is compared; whatever follows "broke off: " is not checked.
    EXPECT_EQ(installed.error().text.rfind("Couldn't install the update: the answer from " + feed_.url(kDownload) +
                                               " broke off: ",
                                           0),
              0u)
        << installed.error();
    EXPECT_FALSE(installer_ran());
    EXPECT_TRUE(install_folders().empty()) << "nothing was saved";
    EXPECT_EQ(err.text(), "") << "a failed install is told to the page only";
}

// A download over the installer limit is given up at the limit, before any of it is
// checked or saved. (Its signature is for other bytes: should the limit ever be lost,
// the test fails on the verifier's text instead of starting an installer.)
TEST_F(InstallFixture, ADownloadOverTheSizeLimitIsRefusedUnread) {
    offer(sign(update_key(), "other bytes"));
    // Runs once with the length announced up front and once without, so the limit must hold both
    // when the size is known before reading and while the bytes arrive.
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "length announced" : "length not announced");
        FeedServer::Reply download{200, installer_};
        download.announce_length = announced;
        feed_.serve(kDownload, download);
        // The slot is filled again on each pass, because the previous pass's failed install may
        // have emptied it.
        check();
        {
            // The pending update is shared state, so its limits are changed under its mutex.
            // max_body is set one byte below the installer's size: a 60-byte script, for example,
            // gets a limit of 59 and is one byte over.
            std::lock_guard lock(PENDING_UPDATE.mutex);
            PENDING_UPDATE.update->updater.download_limits.max_body = installer_.size() - 1;
        }
        auto installed = install_update(world_->app());
        ASSERT_FALSE(installed.ok());
        // The error states the limit in bytes, the same number set above.
        EXPECT_EQ(installed.error(), "Couldn't install the update: the answer from " + feed_.url(kDownload) +
                                         " is larger than " + std::to_string(installer_.size() - 1) + " bytes");
        EXPECT_FALSE(installer_ran());
        EXPECT_TRUE(install_folders().empty());
    }
}

// What the feed offers and what the download brings; the installer must never run.
struct Unverified {
    // Shown as the test's parameter name and by PrintTo.
    const char* name;
    // Builds the manifest signature from the installer bytes.
    std::function<std::string(const std::string& installer)> signature;
    // Builds the body the download serves from the same bytes.
    std::function<std::string(const std::string& installer)> download;
    // Text that must appear somewhere in the error after the common prefix.
    const char* error;
};

void PrintTo(const Unverified& u, std::ostream* os) { *os << u.name; }

class InstallRefuses : public InstallFixture, public ::testing::WithParamInterface<Unverified> {};

// For every case the installer never runs, nothing is saved, and the error carries both the common
// prefix and the case's own text.
TEST_P(InstallRefuses, AnythingThatDoesNotVerifyIsNeverWrittenNorStarted) {
    const Unverified& u = GetParam();
    offer(u.signature(installer_));
    feed_.serve(kDownload, 200, u.download(installer_));
    check();
    auto installed = install_update(world_->app());
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().text.rfind("Couldn't install the update: ", 0), 0u) << installed.error();
    EXPECT_NE(installed.error().text.find(u.error), std::string::npos) << installed.error();
    EXPECT_FALSE(installer_ran());
    EXPECT_TRUE(install_folders().empty()) << "nothing was saved";
}

// Shared builders for the cases where only the signature, or only the download, is altered.
std::string signed_by_update_key(const std::string& installer) { return sign(update_key(), installer); }
std::string unchanged(const std::string& installer) { return installer; }

INSTANTIATE_TEST_SUITE_P(
    Downloads, InstallRefuses,
    ::testing::Values(
        Unverified{"SignedWithAnotherKey", [](const std::string& i) { return sign(other_key(), i); }, unchanged,
                   "signed with another key"},
        Unverified{"TamperedByte", signed_by_update_key,
                   [](const std::string& i) { std::string t = i; t[t.size() - 3] = 'X'; return t; }, "does not match"},
        Unverified{"TruncatedFile", signed_by_update_key,
                   [](const std::string& i) { return i.substr(0, i.size() / 2); }, "does not match"},
        Unverified{"WrongAlgorithm",
                   [](const std::string& i) {
                       // The signature is base64 of a text file whose second line is itself
                       // base64. Overwriting the first two decoded bytes of that line and keeping
                       // the rest gives a signature the verifier rejects for its algorithm rather
                       // than for a mismatch.
                       std::string file = unbase64(sign(update_key(), i));
                       // find('\n') + 1 is the start of the second line and the next newline is
                       // its end; the file is rebuilt with only that line changed.
                       const auto start = file.find('\n') + 1, end = file.find('\n', start);
                       std::string line = unbase64(file.substr(start, end - start));
                       line[0] = 'R';
                       line[1] = 'S';
                       return base64(file.substr(0, start) + base64(line) + file.substr(end));
                   },
                   unchanged, "unsupported algorithm"},
        Unverified{"SignatureNotBase64", [](const std::string&) { return std::string("*not base64*"); }, unchanged,
                   "not valid base64"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallFixture, AVerifiedFileThatCannotStartIsRefusedAndRemoved) {
    // These bytes are signed and verify, but they cannot be executed, so starting them fails with
    // an exec format error.
    const std::string not_a_program = "\x7f" "not really a program, but signed";
    offer(sign(update_key(), not_a_program));
    feed_.serve(kDownload, 200, not_a_program);
    check();
    auto installed = install_update(world_->app());
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "Couldn't install the update: could not start the installer: Exec format error");
    // After the failed start, the folder the verified file was saved in is removed again, and no
    // restart is asked for.
    EXPECT_TRUE(install_folders().empty()) << "the private folder is removed again";
    EXPECT_FALSE(world_->rt().restart_requested());
}

}  // namespace
}  // namespace qk::app::testing
