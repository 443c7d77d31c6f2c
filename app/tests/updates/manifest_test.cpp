// The release manifest's reading rules: the version under either name, never both and
// never a field twice, the optional fields' types, the date-time form, and the two
// shapes of download entries; then the choice of this build's entry.

#include <gtest/gtest.h>

#include "updates/updater/manifest.h"
#include "updates/updater/rfc3339.h"

namespace qk::updater {
namespace {

// One manifest body and what reading it must give.
struct ReadCase {
    const char* name;
    const char* body;
    // Empty: reads; otherwise the start of the error text.
    const char* error = "";
    // Checked only when error is set. Bodies that fail as JSON give not_json; every other failure
    // here gives not_a_manifest.
    BodyProblem problem = BodyProblem::not_a_manifest;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ManifestRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ManifestRead, FollowsTheFieldRules) {
    const ReadCase& c = GetParam();
    auto read = read_manifest(c.body);
    // An empty expected error means the body must read; if it does not, the message shows the
    // error text.
    if (std::string(c.error).empty()) {
        ASSERT_TRUE(std::holds_alternative<ReleaseManifest>(read)) << std::get<ManifestError>(read).text;
    } else {
        ASSERT_TRUE(std::holds_alternative<ManifestError>(read));
        const auto& error = std::get<ManifestError>(read);
        EXPECT_EQ(error.problem, c.problem);
        // The kind of problem must match exactly, but the text only as a prefix.
        EXPECT_EQ(error.text.rfind(c.error, 0), 0u) << error.text;
    }
}

// A valid download entry, reused inside a larger body below.
constexpr const char* kEntry = R"({"url": "https://dl.example/q.exe", "signature": "c2ln"})";

// Unknown keys may repeat, while each known field tried here may appear only once, including
// inside a platform entry. "name" stands in for "version", but both together count as a duplicate
// version, and a leading v is not a valid version. Bytes that are not UTF-8 make the body not
// JSON. pub_date needs an offset and a real calendar day. url and signature are required at top
// level only when platforms is absent, and a bad platform entry's error names its key.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ManifestRead,
    ::testing::Values(
        ReadCase{"VersionAndPlatforms", R"({"version": "1.2.0", "platforms": {"windows-x86_64": {"url": "https://dl.example/q.exe", "signature": "c2ln"}}})"},
        ReadCase{"NameInsteadOfVersion", R"({"name": "1.2.0", "url": "https://dl.example/q.exe", "signature": "c2ln"})"},
        ReadCase{"NullOptionalsAndUnknownKeysTwice", R"({"version": "1.2.0", "notes": null, "pub_date": null, "extra": 1, "extra": 2, "url": "https://dl.example/q.exe", "signature": "c2ln"})"},
        ReadCase{"DateWithFractionAndOffset", R"({"version": "1.2.0", "pub_date": "2024-02-29T23:59:60.25+05:30", "url": "https://dl.example/q.exe", "signature": "c2ln"})"},
        ReadCase{"NotJson", "<html>not found</html>", "not JSON", BodyProblem::not_json},
        ReadCase{"JsonCutShort", R"({"version": "1.2.0")", "not JSON", BodyProblem::not_json},
        ReadCase{"BadUtf8", "{\"version\": \"1.2.0\", \"notes\": \"\xff\"}", "not JSON", BodyProblem::not_json},
        ReadCase{"NotAnObject", R"(["1.2.0"])", "expected a JSON object"},
        ReadCase{"NoVersion", R"({"notes": "x", "url": "https://dl.example/q.exe", "signature": "c2ln"})", "missing field `version`"},
        ReadCase{"VersionAndName", R"({"version": "1.2.0", "name": "1.2.0", "url": "https://dl.example/q.exe", "signature": "c2ln"})", "duplicate field `version`"},
        ReadCase{"VersionTwice", R"({"version": "1.2.0", "version": "1.3.0", "url": "https://dl.example/q.exe", "signature": "c2ln"})", "duplicate field `version`"},
        ReadCase{"NotesTwice", R"({"version": "1.2.0", "notes": "a", "notes": "b", "url": "https://dl.example/q.exe", "signature": "c2ln"})", "duplicate field `notes`"},
        ReadCase{"EntryFieldTwice", R"({"version": "1.2.0", "platforms": {"windows-x86_64": {"url": "https://dl.example/q.exe", "url": "https://dl.example/r.exe", "signature": "c2ln"}}})", "duplicate field `url`"},
        ReadCase{"VersionNotText", R"({"version": 1, "url": "https://dl.example/q.exe", "signature": "c2ln"})", "invalid type for `version`"},
        ReadCase{"VersionWithPrefix", R"({"version": "v1.2.0", "url": "https://dl.example/q.exe", "signature": "c2ln"})", "invalid version"},
        ReadCase{"NotesNotText", R"({"version": "1.2.0", "notes": ["a"], "url": "https://dl.example/q.exe", "signature": "c2ln"})", "invalid type for `notes`"},
        ReadCase{"DateWithoutOffset", R"({"version": "1.2.0", "pub_date": "2026-11-02T09:30:00", "url": "https://dl.example/q.exe", "signature": "c2ln"})", "invalid `pub_date`"},
        ReadCase{"DateNotADay", R"({"version": "1.2.0", "pub_date": "2023-02-29T09:30:00Z", "url": "https://dl.example/q.exe", "signature": "c2ln"})", "invalid `pub_date`"},
        ReadCase{"NoUrlWithoutPlatforms", R"({"version": "1.2.0", "signature": "c2ln"})", "missing field `url`"},
        ReadCase{"NoSignatureWithoutPlatforms", R"({"version": "1.2.0", "url": "https://dl.example/q.exe"})", "missing field `signature`"},
        ReadCase{"UrlNotAnAddress", R"({"version": "1.2.0", "url": "not an address", "signature": "c2ln"})", "invalid `url`"},
        ReadCase{"PlatformsNotAnObject", R"({"version": "1.2.0", "platforms": []})", "invalid type for `platforms`"},
        ReadCase{"AnEntryWithoutSignature", R"({"version": "1.2.0", "platforms": {"windows-x86_64": {"url": "https://dl.example/q.exe"}}})", "invalid platform entry `windows-x86_64`: missing field `signature`"}),
    [](const auto& info) { return std::string(info.param.name); });

// A full read keeps the prerelease and build parts of the version, unescapes the notes, keeps
// pub_date as its original text, and keeps every platform entry, including ones for other systems.
TEST(ManifestRead, KeepsWhatThePagesAndTheInstallNeed) {
    auto read = read_manifest(std::string(R"({"version": "2.0.0-rc.1+build.7", "notes": "Fixes \"x\"", "pub_date": "2026-11-02T09:30:00Z",
        "platforms": {"windows-x86_64-nsis": )") + kEntry + R"(, "darwin-aarch64": {"url": "https://dl.example/m.dmg", "signature": "bQ=="}}})");
    ASSERT_TRUE(std::holds_alternative<ReleaseManifest>(read)) << std::get<ManifestError>(read).text;
    const auto& m = std::get<ReleaseManifest>(read);
    EXPECT_EQ(runtime::to_string(m.version), "2.0.0-rc.1+build.7");
    EXPECT_EQ(m.notes, "Fixes \"x\"");
    EXPECT_EQ(m.pub_date, "2026-11-02T09:30:00Z");
    ASSERT_TRUE(m.platforms);
    EXPECT_EQ(m.platforms->size(), 2u);
    EXPECT_EQ(m.platforms->at("windows-x86_64-nsis"), (PlatformEntry{"https://dl.example/q.exe", "c2ln"}));
}

// Reads a body and picks its entry for the given keys. On a failed choice the EXPECT records the
// error and value_or returns an empty entry, so the caller's comparison fails too.
PlatformEntry entry_for(const std::string& body, const std::vector<std::string>& keys) {
    auto read = read_manifest(body);
    EXPECT_TRUE(std::holds_alternative<ReleaseManifest>(read));
    auto entry = choose_entry(std::get<ReleaseManifest>(read), keys);
    EXPECT_TRUE(entry.ok()) << entry.error();
    return entry.value_or({});
}

TEST(PlatformEntryChoice, PrefersTheInstallerKindThenTheBareKeyThenTheTopLevelDownload) {
    // With an installer kind, the kind-specific key comes first and the bare os-arch key second;
    // without one, only the bare key is tried.
    const auto keys = platform_keys("windows", "x86_64", config::InstallerKind::nsis);
    EXPECT_EQ(keys, (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
    EXPECT_EQ(platform_keys("windows", "x86_64", std::nullopt), (std::vector<std::string>{"windows-x86_64"}));

    // Keys are tried in their own order, so the nsis entry wins over the bare one even though the
    // bare one comes first in the body.
    EXPECT_EQ(entry_for(R"({"version": "1.2.0", "platforms": {
                  "windows-x86_64": {"url": "https://dl.example/bare.exe", "signature": "YQ=="},
                  "windows-x86_64-nsis": {"url": "https://dl.example/nsis.exe", "signature": "Yg=="}}})", keys).url,
              "https://dl.example/nsis.exe");
    EXPECT_EQ(entry_for(R"({"version": "1.2.0", "platforms": {
                  "windows-x86_64": {"url": "https://dl.example/bare.exe", "signature": "YQ=="}}})", keys).url,
              "https://dl.example/bare.exe");
    // With "platforms" present the top-level download is not used.
    EXPECT_EQ(entry_for(R"({"version": "1.2.0", "url": "https://dl.example/top.exe", "signature": "Yw==", "platforms": {
                  "windows-x86_64": {"url": "https://dl.example/bare.exe", "signature": "YQ=="}}})", keys).url,
              "https://dl.example/bare.exe");
    // Only a body without platforms falls back to the top-level url and signature, which together
    // become the entry.
    EXPECT_EQ(entry_for(R"({"version": "1.2.0", "url": "https://dl.example/top.exe", "signature": "Yw=="})", keys),
              (PlatformEntry{"https://dl.example/top.exe", "Yw=="}));
}

TEST(PlatformEntryChoice, NoEntryForThisPlatformNamesTheKeysTried) {
    auto read = read_manifest(R"({"version": "1.2.0", "platforms": {"darwin-aarch64": {"url": "https://dl.example/m.dmg", "signature": "YQ=="}}})");
    ASSERT_TRUE(std::holds_alternative<ReleaseManifest>(read));
    auto entry = choose_entry(std::get<ReleaseManifest>(read), {"windows-x86_64-nsis", "windows-x86_64"});
    ASSERT_FALSE(entry.ok());
    // The error lists each key tried, in quotes and joined by " or ", in the order they were
    // tried.
    EXPECT_NE(entry.error().text.find("\"windows-x86_64-nsis\" or \"windows-x86_64\""), std::string::npos)
        << entry.error();
}

TEST(Rfc3339, DateTimes) {
    // Lower-case T and Z, a fraction, a negative zero offset and an offset of 23:59 are all
    // accepted. A century leap day passes when the year divides by 400, and second 60 passes at
    // 23:59 but fails at 09:30 below.
    for (const char* good : {"2026-11-02T09:30:00Z", "2026-11-02t09:30:00z", "2026-11-02T09:30:00.5-00:00",
                             "2000-02-29T00:00:00+23:59", "2026-12-31T23:59:60Z"})
        EXPECT_TRUE(is_rfc3339_date_time(good)) << good;
    // Rejected: an empty string, a date alone, a space in place of T, month 13, day 31 in a 30-day
    // month, a leap day in a century year not divisible by 400, hour 24, a dot with no fraction
    // digits, an offset without a colon, a trailing space, offset hour 24, and a sign before the
    // year.
    for (const char* bad : {"", "2026-11-02", "2026-11-02 09:30:00Z", "2026-13-02T09:30:00Z", "2026-11-31T09:30:00Z",
                            "1900-02-29T09:30:00Z", "2026-11-02T24:00:00Z", "2026-11-02T09:30:60Z",
                            "2026-11-02T09:30:00.Z", "2026-11-02T09:30:00+0100", "2026-11-02T09:30:00+01:00 ",
                            "2026-11-02T09:30:00+24:00", "+2026-11-02T09:30:00Z"})
        EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
}

}  // namespace
}  // namespace qk::updater
