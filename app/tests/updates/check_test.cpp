// The update check against a feed on loopback: what each endpoint answer means, what the
// pending-update slot holds afterwards, the event, and the standard-error line.

#include <gtest/gtest.h>

#include <functional>

#include "updates/pending_update.h"
#include "updates/world.h"

namespace qk::app::testing {
namespace {

// The two endpoints, asked in this order; the feed records which paths reached it, which shows
// whether the second was asked.
constexpr const char* kFirst = "/quellkey/latest.json";
constexpr const char* kSecond = "/vornalt/quellkey/releases/download/updater/latest.json";
// The exact standard-error text the check must write when no endpoint has anything published, as
// in the 404-then-404 case.
constexpr const char* kNothingPublished = "update check: no published release in the update feed yet\n";

// How one endpoint answers; `url` is the download address its manifest names.
struct Answer {
    // With `none` no reply is registered, so the feed answers with its default 404; `unreachable`
    // sends the endpoint to a port where nothing listens.
    enum Kind { none, unreachable, status, broken_body } kind = none;
    int code = 0;
    // Called with the test's download address so a manifest can name it; left empty for an
    // unreachable endpoint.
    std::function<std::string(const std::string& url)> body;
};

Answer unreachable() { return {Answer::unreachable, 0, {}}; }
// The body is captured by value, so the answer can be built in the case table and rendered later
// for any url.
Answer status(int code, std::string body = {}) {
    return {Answer::status, code, [body](const std::string&) { return body; }};
}
// A 200 manifest for `version` whose download is the url passed in, so a found update can be
// matched against `download`.
Answer serving(const std::string& version) {
    return {Answer::status, 200, [version](const std::string& url) { return manifest(version, url, "c2ln"); }};
}
// A 200 whose body is sent as written, for bodies that are not well-formed manifests.
Answer raw(std::string body) { return status(200, std::move(body)); }

enum class Outcome { update, none, error };

struct CheckCase {
    const char* name;
    Answer first, second;
    Outcome outcome;
    const char* error_part = "";        // for Outcome::error
    // False where the check must stop after the first endpoint; the path check at the end then
    // expects only kFirst.
    bool second_asked = true;
    // Checked after the outcome assertions: the url seeded into the slot before the check must
    // still be there.
    bool slot_kept = false;             // the earlier update stays (a failed check)
    // When true, standard error must hold exactly kNothingPublished; otherwise it must stay empty.
    bool nothing_published_line = false;
};

// Lets gtest print a failing case by its name instead of its bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class UpdateCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(UpdateCheck, AnswersFillTheSlotAndTellThePages) {
    const CheckCase& c = GetParam();
    FeedServer feed;
    ClosedPort closed;
    const std::string download = feed.url("/download/Quellkey_1.2.0_x64-setup.exe");
    // Registers the answer on the feed, or picks the closed port, and returns the address that
    // endpoint is given; `none` registers nothing, leaving the feed's 404.
    auto endpoint = [&](const Answer& a, const char* path) {
        if (a.kind == Answer::unreachable) return closed.url(path);
        if (a.kind == Answer::status) feed.serve(path, a.code, a.body(download));
        return feed.url(path);
    };
    UpdateWorld world({endpoint(c.first, kFirst), endpoint(c.second, kSecond)});

    // An earlier check left an update in the slot.
    {
        // Seeds the slot with a url the feed never serves, so the test can tell whether the check
        // replaced, emptied or kept it.
        std::lock_guard lock(PENDING_UPDATE.mutex);
        PENDING_UPDATE.update = updater::FoundUpdate{*runtime::parse_semver("1.1.5"), *runtime::parse_semver("1.1.0"),
                                                     std::nullopt, {"https://earlier.example/q.exe", "c2ln"}, {}};
    }

    // Started just before the check, so only what the check writes is captured.
    StderrRecorder err;
    auto result = check_for_update(world.app());
    const std::string written = err.text();

    // Each outcome checks the result, the slot and the events; in error cases the slot is judged
    // only through slot_kept.
    switch (c.outcome) {
        case Outcome::update: {
            ASSERT_TRUE(result.ok()) << result.error();
            ASSERT_TRUE(result->has_value());
            // 1.1.0 is the running version, the same one the user-agent test expects.
            const UpdateInfo expected{"1.2.0", "1.1.0", "Faster unlock."};
            EXPECT_EQ(**result, expected);
            EXPECT_EQ(world.pending_url(), download);
            // Exactly one event, and it carries the same record the check returned.
            ASSERT_EQ(world.update_events().size(), 1u);
            EXPECT_EQ(world.update_events()[0], update_info_value(expected));
            break;
        }
        case Outcome::none:
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_FALSE(result->has_value());
            EXPECT_EQ(world.pending_url(), std::nullopt) << "no update empties the slot";
            EXPECT_TRUE(world.update_events().empty());
            break;
        case Outcome::error:
            ASSERT_FALSE(result.ok());
            // Only part of the error text is matched, since the rest, such as the port, varies
            // from run to run.
            EXPECT_NE(result.error().text.find(c.error_part), std::string::npos) << result.error();
            EXPECT_TRUE(world.update_events().empty());
            break;
    }
    if (c.slot_kept) {
        EXPECT_EQ(world.pending_url(), "https://earlier.example/q.exe");
    }
    // Every case also checks standard error, so an unexpected line fails even a passing outcome.
    EXPECT_EQ(written, c.nothing_published_line ? kNothingPublished : "");

    // Builds the paths the feed must have seen: an unreachable endpoint never reaches the feed,
    // and the second is left out where the check should have stopped. For example,
    // UnreachableThenAManifest expects only kSecond.
    std::vector<std::string> asked;
    if (c.first.kind != Answer::unreachable) asked.push_back(kFirst);
    if (c.second_asked && c.second.kind != Answer::unreachable) asked.push_back(kSecond);
    EXPECT_EQ(feed.paths(), asked);
}

// Each case lists, in order, the name, the first answer, the second answer and the outcome, then
// error_part, second_asked, slot_kept and nothing_published_line. For example, in
// NoContentStopsAtOnce the first endpoint's 204 means no update: the slot is emptied and the
// second endpoint, though it serves 1.2.0, is never asked. In ServerErrorIsPassedOver a 500 moves
// the check on to the second endpoint.
INSTANTIATE_TEST_SUITE_P(
    Feeds, UpdateCheck,
    ::testing::Values(
        CheckCase{"NoContentStopsAtOnce", status(204), serving("1.2.0"), Outcome::none, "", false},
        CheckCase{"NothingPublishedYet", status(404), status(404), Outcome::none, "", true, false, true},
        CheckCase{"UnreachableThenNotFoundFailsWithTheFirstFailure", unreachable(), status(404), Outcome::error,
                  "no answer from http://127.0.0.1:", true, true},
        CheckCase{"UnreachableThenAManifest", unreachable(), serving("1.2.0"), Outcome::update},
        CheckCase{"NotJsonEndsTheCheck", raw("<html>Maintenance</html>"), serving("1.2.0"), Outcome::error,
                  "is not JSON", false, true},
        CheckCase{"NoVersionThenAManifest", raw(R"({"notes": "x", "url": "https://a.example/q.exe", "signature": "c2ln"})"),
                  serving("1.2.0"), Outcome::update},
        CheckCase{"UnreadableManifestAndNothingElseFails",
                  raw(R"({"version": "1.2.0", "name": "1.2.0", "url": "https://a.example/q.exe", "signature": "c2ln"})"),
                  status(404), Outcome::error, "duplicate field `version`", true, true},
        CheckCase{"ServerErrorIsPassedOver", status(500, "oops"), serving("1.2.0"), Outcome::update},
        CheckCase{"SameVersionEmptiesTheSlot", serving("1.1.0"), serving("1.2.0"), Outcome::none, "", false},
        CheckCase{"LowerVersionIsNoUpdate", serving("1.0.9"), status(404), Outcome::none, "", false},
        CheckCase{"PreReleaseOfTheRunningVersionIsLower", serving("1.1.0-beta.2"), status(404), Outcome::none, "", false},
        CheckCase{"NameInsteadOfVersion",
                  {Answer::status, 200,
                   [](const std::string& url) {
                       // Turns a normal manifest into one that names the release in `name` instead
                       // of `version`, which the check must accept as the version.
                       auto m = runtime::Json::parse(manifest("1.2.0", url, "c2ln"));
                       m.erase("version");
                       m["name"] = "1.2.0";
                       return m.dump();
                   }},
                  status(404), Outcome::update, "", false},
        CheckCase{"NoEntryForThisPlatform",
                  {Answer::status, 200,
                   [](const std::string& url) { return manifest("1.2.0", url, "c2ln", {"darwin-aarch64"}); }},
                  serving("1.2.0"), Outcome::error, "no download for this platform", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A 2xx answer whose body breaks off is an answer that cannot be read: the check ends.
TEST(UpdateCheckBody, ABodyBrokenOffEndsTheCheck) {
    FeedServer feed;
    // The 20 makes this body break off early, while the second endpoint would serve a full
    // manifest: the check must fail rather than move on.
    feed.serve(kFirst, FeedServer::Reply{200, manifest("1.2.0", feed.url("/d"), "c2ln"), 20});
    feed.serve(kSecond, 200, manifest("1.2.0", feed.url("/d"), "c2ln"));
    UpdateWorld world({feed.url(kFirst), feed.url(kSecond)});
    auto result = check_for_update(world.app());
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().text.find("broke off"), std::string::npos) << result.error();
    // Only kFirst was asked, so an unreadable 2xx body ends the check instead of falling through
    // to the next endpoint.
    EXPECT_EQ(feed.paths(), (std::vector<std::string>{kFirst}));
}

// A redirect is followed to where it leads; one that is refused, or one too many, leaves
// the endpoint without an answer: remembered as the check's failure, never taken for
// "nothing published".
struct RedirectCase {
    const char* name;
    // Takes the feed because the loop case needs the feed's own address.
    std::function<std::string(const FeedServer& feed)> location;
    const char* error_part;  // none: the update is found where the redirect leads
};

void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class UpdateCheckRedirect : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(UpdateCheckRedirect, IsFollowedOrFailsTheCheck) {
    const RedirectCase& c = GetParam();
    FeedServer feed;
    // The first endpoint answers 302 to the case's location and /moved/latest.json holds the
    // manifest; the second endpoint answers 404, so a refused redirect leaves nothing to find.
    feed.redirect(kFirst, c.location(feed));
    feed.serve("/moved/latest.json", 200, manifest("1.2.0", feed.url("/q.exe"), "c2ln"));
    feed.serve(kSecond, 404);
    UpdateWorld world({feed.url(kFirst), feed.url(kSecond)});
    {
        std::lock_guard lock(PENDING_UPDATE.mutex);
        PENDING_UPDATE.update = updater::FoundUpdate{*runtime::parse_semver("1.1.5"), *runtime::parse_semver("1.1.0"),
                                                     std::nullopt, {"https://earlier.example/q.exe", "c2ln"}, {}};
    }

    StderrRecorder err;
    auto result = check_for_update(world.app());
    EXPECT_EQ(err.text(), "") << "not taken for nothing published";
    // An empty error_part marks the case where the redirect is followed.
    if (!*c.error_part) {
        ASSERT_TRUE(result.ok()) << result.error();
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ(world.pending_url(), feed.url("/q.exe"));
        return;
    }
    // On an unexpected success, the message says whether an update or nothing was found.
    ASSERT_FALSE(result.ok()) << "found " << (result->has_value() ? "an update" : "nothing");
    // rfind at position 0 checks that the error starts with the no-answer prefix for the first
    // endpoint.
    EXPECT_EQ(result.error().text.rfind("no answer from " + feed.url(kFirst) + ": ", 0), 0u) << result.error();
    EXPECT_NE(result.error().text.find(c.error_part), std::string::npos) << result.error();
    EXPECT_EQ(world.pending_url(), "https://earlier.example/q.exe") << "a failed check keeps the slot";
    // The failure is remembered, yet the second endpoint is still asked.
    EXPECT_EQ(feed.paths().back(), kSecond) << "the next endpoint was asked";
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, UpdateCheckRedirect,
    ::testing::Values(
        RedirectCase{"ToAnotherPath", [](const FeedServer&) { return std::string("/moved/latest.json"); }, ""},
        RedirectCase{"ToAFile", [](const FeedServer&) { return std::string("file:///etc/passwd"); },
                     "a redirect to file:///etc/passwd was refused"},
        RedirectCase{"ToFtp", [](const FeedServer&) { return std::string("ftp://127.0.0.1/latest.json"); },
                     "a redirect to ftp://127.0.0.1/latest.json was refused"},
        RedirectCase{"ALoop", [](const FeedServer& feed) { return feed.url(kFirst); }, "more than 10 redirects"}),
    [](const auto& info) { return std::string(info.param.name); });

// A body no manifest comes near is not read to its end: the check ends with a failure,
// as for any body that cannot be read.
TEST(UpdateCheckBody, AManifestOverOneMebibyteEndsTheCheck) {
    FeedServer feed;
    std::string padded = manifest("1.2.0", feed.url("/q.exe"), "c2ln");
    // Pads with spaces to exactly 1 MiB + 1 bytes, one byte over the limit: a 300-byte manifest
    // gets 1,048,277 spaces. The trailing spaces keep the JSON valid, so only the size can fail
    // it.
    padded.append(1024 * 1024 + 1 - padded.size(), ' ');
    feed.serve(kFirst, 200, padded);
    feed.serve(kSecond, 200, manifest("1.2.0", feed.url("/q.exe"), "c2ln"));
    UpdateWorld world({feed.url(kFirst), feed.url(kSecond)});
    auto result = check_for_update(world.app());
    ASSERT_FALSE(result.ok()) << "the padded manifest was read";
    EXPECT_EQ(result.error(), "the answer from " + feed.url(kFirst) + " is larger than 1 MiB");
    // The oversized body ends the check at once, so the second endpoint is never asked.
    EXPECT_EQ(feed.paths(), (std::vector<std::string>{kFirst}));
}

// A manifest dripped out slower than the check allows ends the check as a failure.
TEST(UpdateCheckBody, AManifestDrippedOutPastTheTimeLimitEndsTheCheck) {
    using namespace std::chrono_literals;
    FeedServer feed;
    FeedServer::Reply drip{200, manifest("1.2.0", feed.url("/q.exe"), "c2ln")};
    // One body byte every 20 ms: a body of n bytes takes n × 20 ms, so anything over 15 bytes
    // passes the 300 ms set below.
    drip.byte_every = 20ms;
    feed.serve(kFirst, drip);
    UpdateWorld world({feed.url(kFirst)});
    // Goes through updater::check directly, so the total limit can be shortened on the settings
    // before the check runs.
    auto settings = updater::get_updater(world.app());
    ASSERT_TRUE(settings.ok()) << settings.error();
    settings->manifest_limits.total = 300ms;
    auto result = updater::check(*settings);
    // The result is a variant; holding a CheckError means the check failed.
    auto* error = std::get_if<updater::CheckError>(&result);
    ASSERT_NE(error, nullptr) << "the dripped manifest was read";
    EXPECT_EQ(error->kind, updater::CheckErrorKind::other);
    EXPECT_EQ(error->text.rfind("the answer from " + feed.url(kFirst) + " was given up: ", 0), 0u) << error->text;
}

TEST(UpdateCheckRequest, AsksForJsonWithTheUpdatersOwnAgent) {
    FeedServer feed;
    // A 204 keeps the check short; only the shape of the request matters here.
    feed.serve(kFirst, 204);
    UpdateWorld world({feed.url(kFirst)});
    ASSERT_TRUE(check_for_update(world.app()).ok());
    ASSERT_EQ(feed.requests().size(), 1u);
    const auto r = feed.requests()[0];
    EXPECT_EQ(r.method, "GET");
    // The feed server lowercases header names, so lowercase keys match whatever case the client
    // sent.
    EXPECT_EQ(r.headers.at("accept"), "application/json");
    EXPECT_EQ(r.headers.at("user-agent"), "Quellkey/1.1.0 updater");
}

TEST(UpdateCheckPlatform, TheInstallerKindEntryIsPreferredOverTheBareOne) {
    FeedServer feed;
    // Starts from a manifest with only the bare windows-x86_64 entry, then adds an -nsis entry
    // with a different url, so the slot shows which entry was picked.
    runtime::Json m = runtime::Json::parse(manifest("1.2.0", feed.url("/bare.exe"), "c2ln", {"windows-x86_64"}));
    m["platforms"]["windows-x86_64-nsis"] = {{"url", feed.url("/nsis.exe")}, {"signature", "c2ln"}};
    feed.serve(kFirst, 200, m.dump());
    UpdateWorld world({feed.url(kFirst)});
    ASSERT_TRUE(check_for_update(world.app()).ok());
    EXPECT_EQ(world.pending_url(), feed.url("/nsis.exe"));
}

TEST(UpdateCheckSlot, TwoChecksFindingTheSameVersionSendTwoEventsAndKeepTheSecond) {
    FeedServer feed;
    feed.serve(kFirst, 200, manifest("1.2.0", feed.url("/first.exe"), "c2ln"));
    UpdateWorld world({feed.url(kFirst)});
    ASSERT_TRUE(check_for_update(world.app()).ok());
    // Replaces the reply between the checks: the second check must overwrite the slot and announce
    // again, though the version is unchanged.
    feed.serve(kFirst, 200, manifest("1.2.0", feed.url("/second.exe"), "c2ln"));
    ASSERT_TRUE(check_for_update(world.app()).ok());
    EXPECT_EQ(world.update_events().size(), 2u);
    EXPECT_EQ(world.pending_url(), feed.url("/second.exe"));
}

TEST(UpdateCheckSlot, RunsWhileLockedAndTheEventPrecedesTheReply) {
    FeedServer feed;
    // Only the -nsis platform entry and empty notes, so the serialized record below carries
    // "notes" as an empty string.
    feed.serve(kFirst, 200, manifest("1.3.0", feed.url("/q.exe"), "c2ln", {"windows-x86_64-nsis"}, ""));
    UpdateWorld world({feed.url(kFirst)});
    // The check is called directly while the lock phase is locked and must still find the update.
    world.set_phase(LockPhase::locked);
    auto result = check_for_update(world.app());
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(result->has_value());
    // By the time the reply exists the event has gone out, with the same record.
    ASSERT_EQ(world.update_events().size(), 1u);
    EXPECT_EQ(world.update_events()[0], update_info_value(**result));
    // The field names in camelCase are what the pages receive.
    EXPECT_EQ(serialize_update_info(**result), R"({"version":"1.3.0","currentVersion":"1.1.0","notes":""})");
}

TEST(UpdateCheckSettings, AnUpdaterThatCannotBeBuiltFailsTheCheckAndLeavesTheSlot) {
    // An ftp endpoint makes building the updater fail before any request is made.
    UpdateWorld world({"ftp://feed.example/latest.json"});
    {
        std::lock_guard lock(PENDING_UPDATE.mutex);
        // An empty FoundUpdate is enough, since the test only asks whether the slot still holds a
        // value.
        PENDING_UPDATE.update = updater::FoundUpdate{};
    }
    auto result = check_for_update(world.app());
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().text.find("not an http or https address"), std::string::npos) << result.error();
    // The slot is read again under its mutex.
    std::lock_guard lock(PENDING_UPDATE.mutex);
    EXPECT_TRUE(PENDING_UPDATE.update.has_value());
}

}  // namespace
}  // namespace qk::app::testing
