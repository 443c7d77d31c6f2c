// The automatic-detection switch, its file and its commands.

#include <gtest/gtest.h>

#include "harness.h"
#include "lib/auto_detect.h"
#include "lib/files.h"
#include "lib/status_commands.h"

namespace qk::app {
namespace {

using testing::Harness;

// One case for reading the switch from text: a content of nullopt means no file exists at all, and
// on is the value the text must yield.
struct FileCase {
    const char* name;
    std::optional<std::string> content;
    bool on;
};

// Test listings show the case by its name rather than its bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// Each case goes through auto_detect_pref_from_text alone, so no file or folder is touched.
class DetectFileReading : public ::testing::TestWithParam<FileCase> {};

// Only the word on counts, after white space at either end is trimmed, including the two Unicode
// spaces in OnInUnicodeSpaces. Capitals, other words, two words, a trailing zero-width space,
// bytes that are not valid UTF-8 and a missing file all read as off.
TEST_P(DetectFileReading, OnExactlyWhenTheTrimmedTextIsOn) {
    EXPECT_EQ(auto_detect_pref_from_text(GetParam().content), GetParam().on);
}

// The last argument names each generated test after its case's name field, so every name must be
// unique and usable as a test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectFileReading,
    ::testing::Values(FileCase{"On", "on", true}, FileCase{"OnWithLineEnd", "on\n", true},
                      FileCase{"OnWithCrLf", "on\r\n", true}, FileCase{"OnInSpaces", "  \ton  ", true},
                      FileCase{"OnInUnicodeSpaces", "\xC2\xA0on\xE3\x80\x80", true},  // U+00A0, U+3000
                      FileCase{"Capitals", "On", false}, FileCase{"AllCapitals", "ON", false},
                      FileCase{"Off", "off", false}, FileCase{"OtherWord", "yes", false},
                      FileCase{"Empty", "", false}, FileCase{"OnTwice", "on on", false},
                      FileCase{"ZeroWidthSpaceIsNotWhiteSpace", "on\xE2\x80\x8B", false},  // U+200B
                      FileCase{"InvalidUtf8", "on\xFF", false}, FileCase{"Missing", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The file holds the literal text on or off with no line end. Writing creates the missing config
// folders, and each write replaces the previous text, so a read always follows the latest write.
TEST(DetectFile, WrittenAsOnOrOffAndReadBack) {
    Harness h;
    const auto path = auto_detect_pref_path(h.app());
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, h.home() / "config" / "app.quellkey.desktop" / "detect-cleaning");
    EXPECT_FALSE(read_auto_detect_pref(h.app()));  // no file yet

    write_auto_detect_pref(h.app(), true);  // creates the folder
    EXPECT_EQ(read_small_file(*path), "on");
    EXPECT_TRUE(read_auto_detect_pref(h.app()));
    write_auto_detect_pref(h.app(), false);
    EXPECT_EQ(read_small_file(*path), "off");
    EXPECT_FALSE(read_auto_detect_pref(h.app()));
}

// When the runtime cannot give an app data folder, the path is nullopt, reading falls back to off,
// and writing does nothing: no config folder appears under home.
TEST(DetectFile, WithoutAFolderReadsOffAndWritesNothing) {
    Harness h;
    // From here on the headless runtime's app_data_dir lookup fails with this message.
    h.rt().fail_on(runtime::headless::Op::app_data_dir, "no home");
    EXPECT_EQ(auto_detect_pref_path(h.app()), std::nullopt);
    EXPECT_FALSE(read_auto_detect_pref(h.app()));
    write_auto_detect_pref(h.app(), true);
    EXPECT_FALSE(std::filesystem::exists(h.home() / "config"));
}

// Turning detection on keeps enabled true but reports it as not supported, not running and needing
// permission, and stores the reason in the shared record. Turning it off clears the reason and the
// permission flag.
TEST(SetAutoDetect, OnIsUnavailableHereAndOffClearsEverything) {
    Harness h;
    const runtime::Json on_status =
        runtime::Json::parse(R"({"enabled":true,"supported":false,"running":false,"needsPermission":true})");
    const runtime::Json off_status =
        runtime::Json::parse(R"({"enabled":false,"supported":false,"running":false,"needsPermission":false})");

    // set_auto_detect writes the file, updates the record and sends an auto-detect payload. Its
    // JSON keys come in the fixed order shown, and the text is compared byte for byte.
    AutoDetectStatus status = set_auto_detect(h.app(), true);
    EXPECT_EQ(auto_detect_status_json(status),
              R"({"enabled":true,"supported":false,"running":false,"needsPermission":true})");
    {
        // record_unlocked is only called with the state mutex already held.
        std::lock_guard lock(h.state().mutex);
        EXPECT_EQ(h.record_unlocked().auto_detect_reason,
                  "unsupported: detecting cleaning is not available on this system yet");
        EXPECT_FALSE(h.record_unlocked().auto_detect_running);
    }
    EXPECT_EQ(get_auto_detect(h.app()), status);

    // The same value again: written, sent and replied all the same.
    std::filesystem::remove(*auto_detect_pref_path(h.app()));
    EXPECT_EQ(set_auto_detect(h.app(), true), status);
    EXPECT_TRUE(read_auto_detect_pref(h.app()));

    EXPECT_EQ(auto_detect_status_value(set_auto_detect(h.app(), false)), off_status);
    {
        std::lock_guard lock(h.state().mutex);
        EXPECT_EQ(h.record_unlocked().auto_detect_reason, std::nullopt);
    }
    EXPECT_EQ(read_small_file(*auto_detect_pref_path(h.app())), "off");
    // There is one payload per set call, including the repeated on, in call order.
    EXPECT_EQ(h.payloads("auto-detect"), (std::vector<runtime::Json>{on_status, on_status, off_status}));
}

// Setting auto_detect_enabled directly in the record stands for a switch loaded at start.
// needs_permission stays false until apply_auto_detect has run; after that it reports true.
TEST(SetAutoDetect, SwitchReadAtStartReportsNeedsPermissionOnlyOnceApplied) {
    Harness h;
    {
        std::lock_guard lock(h.state().mutex);
        h.record_unlocked().auto_detect_enabled = true;
    }
    EXPECT_FALSE(get_auto_detect(h.app()).needs_permission);
    apply_auto_detect(h.app(), false);
    EXPECT_TRUE(get_auto_detect(h.app()).needs_permission);
}

// With a folder where the file should be, the write fails. set_auto_detect still returns enabled,
// and the switch stays on in memory for get_auto_detect.
TEST(SetAutoDetect, AFileThatCannotBeWrittenStillChangesTheSwitch) {
    Harness h;
    // The file's place is taken by a folder.
    std::filesystem::create_directories(*auto_detect_pref_path(h.app()));
    EXPECT_TRUE(set_auto_detect(h.app(), true).enabled);
    EXPECT_TRUE(get_auto_detect(h.app()).enabled);
}

// Both helper commands fail with the same unsupported text, and each one sets
// SYSTEM_REFRESH_REQUESTED. request_helper_access leaves that flag unset. The flag is global, so
// it is cleared before each call.
TEST(HelperCommands, RefuseAndAskForAThoroughScan) {
    for (auto command : {&install_helper, &uninstall_helper}) {
        SYSTEM_REFRESH_REQUESTED.store(false);
        const runtime::Status outcome = command();
        EXPECT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), "unsupported: the keyboard helper is macOS only");
        EXPECT_TRUE(SYSTEM_REFRESH_REQUESTED.load());
    }
    SYSTEM_REFRESH_REQUESTED.store(false);
    request_helper_access();
    EXPECT_FALSE(SYSTEM_REFRESH_REQUESTED.load());
}

}  // namespace
}  // namespace qk::app
