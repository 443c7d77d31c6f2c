/*
 * Tests the island preferences: reading them from file text or from a command argument, writing
 * them out, loading them from the data folder, and setting them. The reader tables fix which JSON
 * forms are accepted (an object with any of the four keys, a four-element array, a plain or
 * single-key tagged layer) and which are refused. Setting replaces every field in memory,
 * broadcasts "island-prefs" and starts a save that sleeps 400 ms on the World's clock. The save
 * tests therefore move that clock with pass, after the expected number of saves are asleep, before
 * looking at the file.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <limits>
#include <set>

#include "lib/files.h"
#include "shell/island_prefs.h"
#include "shell/islands.h"
#include "world.h"

namespace qk::app::testing {
namespace {

using Layer = IslandLayer;

// Fields go in the order width, radius, scale, layer; an argument given as {} leaves that field
// unset.
IslandPrefs prefs(std::optional<double> width, std::optional<double> radius, std::optional<double> scale,
                  std::optional<Layer> layer) {
    return IslandPrefs{width, radius, scale, layer};
}

// Missing parent folders are created first, so tests can write into a data folder that does not
// exist yet; binary mode keeps bytes such as "\r\n" and "\xff" exactly as given.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Tests use has_value both to read the file and to wait until a save has made it appear.
std::optional<std::string> read_text(const fs::path& path) { return read_small_file(path); }

// One reader case: want is the exact result expected, or nullopt when the reader must refuse the
// text.
struct ReadCase {
    const char* name;
    std::string text;
    std::optional<IslandPrefs> want;  // none: refused
};

// Test listings show the case by its name rather than its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class IslandPrefsFile : public ::testing::TestWithParam<ReadCase> {};

// Each case goes in as raw text rather than parsed JSON, so encoding, trailing bytes and duplicate
// keys all reach the reader itself.
TEST_P(IslandPrefsFile, ReadsTheFileByTheRules) {
    const ReadCase& c = GetParam();
    auto got = parse_island_prefs_file(c.text);
    if (c.want) {
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(*got, *c.want);
    } else {
        EXPECT_FALSE(got.ok()) << serialize_island_prefs(*got);
    }
}

// All four fields unset; loading falls back to this when the file is missing, refused or its
// folder is unknown.
const IslandPrefs kUnset{};

// Duplicate keys are refused at the top level and inside a tagged layer, yet accepted inside an
// ignored value such as "colour". The array form needs exactly four elements. White space may
// follow the value, but a form feed, comment, second value or other text may not. An integer past
// the 64-bit range is read as a double, while 1e400, which no double holds, is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, IslandPrefsFile,
    ::testing::Values(
        ReadCase{"EmptyObject", "{}", kUnset},
        ReadCase{"WidthOnly", R"({"width": 500})", prefs(500, {}, {}, {})},
        ReadCase{"AllFour", R"({"width":null,"radius":12,"scale":0.9,"layer":"everything"})",
                 prefs({}, 12, 0.9, Layer::everything)},
        ReadCase{"NegativeAndFraction", R"({"radius":-3.5,"width":9999})", prefs(9999, -3.5, {}, {})},
        ReadCase{"HugeIntegerIsAFloat", R"({"width":18446744073709551616})", prefs(18446744073709551616.0, {}, {}, {})},
        ReadCase{"OtherKeysIgnored", R"({"colour":{"a":1,"a":2},"width":420,"more":[1,2]})", prefs(420, {}, {}, {})},
        ReadCase{"Array", R"([500, null, 1.1, "windows"])", prefs(500, {}, 1.1, Layer::windows)},
        ReadCase{"LayerTaggedObject", R"({"layer": {"windows": null}})", prefs({}, {}, {}, Layer::windows)},
        ReadCase{"LayerTaggedInArray", R"([null, null, null, {"everything": null}])",
                 prefs({}, {}, {}, Layer::everything)},
        ReadCase{"TrailingWhiteSpace", "{\"scale\":1.2}\r\n\t \n", prefs({}, {}, 1.2, {})},
        ReadCase{"WidthTwice", R"({"width": 500, "width": 510})", std::nullopt},
        ReadCase{"UnknownKeyTwice", R"({"x": 1, "x": 2})", std::nullopt},
        ReadCase{"TaggedLayerKeyTwice", R"({"layer": {"windows": null, "windows": null}})", std::nullopt},
        ReadCase{"WidthAsString", R"({"width": "500"})", std::nullopt},
        ReadCase{"WidthAsBool", R"({"width": true})", std::nullopt},
        ReadCase{"ShortArray", R"([500, null, 1.1])", std::nullopt},
        ReadCase{"LongArray", R"([500, null, 1.1, "windows", 1])", std::nullopt},
        ReadCase{"LayerOtherCase", R"({"layer": "Windows"})", std::nullopt},
        ReadCase{"LayerUnknown", R"({"layer": "desktop"})", std::nullopt},
        ReadCase{"LayerNumber", R"({"layer": 1})", std::nullopt},
        ReadCase{"LayerTaggedWithValue", R"({"layer": {"windows": 1}})", std::nullopt},
        ReadCase{"LayerTaggedTwoKeys", R"({"layer": {"windows": null, "everything": null}})", std::nullopt},
        ReadCase{"LayerEmptyObject", R"({"layer": {}})", std::nullopt},
        ReadCase{"SecondValue", R"({"width": 500} {})", std::nullopt},
        ReadCase{"TrailingText", R"({"width": 500} x)", std::nullopt},
        ReadCase{"TrailingFormFeed", "{\"width\": 500}\f", std::nullopt},
        ReadCase{"String", R"("abc")", std::nullopt},
        ReadCase{"Null", "null", std::nullopt},
        ReadCase{"Number", "480", std::nullopt},
        ReadCase{"Empty", "", std::nullopt},
        ReadCase{"OutOfRangeNumber", R"({"width": 1e400})", std::nullopt},
        ReadCase{"NotUtf8", "{\"layer\": \"\xff\"}", std::nullopt},
        ReadCase{"ByteOrderMark", "\xEF\xBB\xBF{\"width\": 500}", std::nullopt},
        ReadCase{"Comment", "{\"width\": 500} // note", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct MessageCase {
    rt::Json value;
    std::string message;
};

// Each refusal names what was found and what was expected; for example, a three-element array is
// reported as "invalid length 3" against 4 elements.
TEST(IslandPrefsArgument, RefusalsCarryTheReadersMessage) {
    const std::vector<MessageCase> cases = {
        {"abc", R"(invalid type: string "abc", expected struct IslandPrefs)"},
        {nullptr, "invalid type: null, expected struct IslandPrefs"},
        {rt::Json::parse("[500, null, 1.1]"), "invalid length 3, expected struct IslandPrefs with 4 elements"},
        {rt::Json::parse(R"({"width":"500"})"), R"(invalid type: string "500", expected f64)"},
        {rt::Json::parse(R"({"scale":false})"), "invalid type: boolean `false`, expected f64"},
        {rt::Json::parse(R"({"layer":"Windows"})"), "unknown variant `Windows`, expected `everything` or `windows`"},
        {rt::Json::parse(R"({"layer":2})"), "invalid type: integer `2`, expected enum IslandLayer"},
    };
    for (const auto& c : cases) {
        auto got = read_island_prefs(c.value);
        ASSERT_FALSE(got.ok()) << c.value.dump();
        EXPECT_EQ(got.error(), c.message) << c.value.dump();
    }
}

// The argument reader takes the file's forms: an unknown key is ignored, a tagged layer is
// accepted, and an empty object gives all unset.
TEST(IslandPrefsArgument, AcceptsTheSameFormsAsTheFile) {
    auto got = read_island_prefs(rt::Json::parse(R"({"width":500,"layer":{"everything":null},"x":"y"})"));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, prefs(500, {}, {}, Layer::everything));
    EXPECT_EQ(*read_island_prefs(rt::Json::object()), kUnset);
}

// Every key is always written. Whole numbers keep ".0" (480 becomes 480.0), and NaN or an infinity
// is written as null, just like an unset field.
TEST(IslandPrefsWriting, CompactWithEveryKeyInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<IslandPrefs, std::string>> cases = {
        {kUnset, R"({"width":null,"radius":null,"scale":null,"layer":null})"},
        {prefs(480, 14, 1, Layer::windows), R"({"width":480.0,"radius":14.0,"scale":1.0,"layer":"windows"})"},
        {prefs(512.5, -2, 0.85, Layer::everything), R"({"width":512.5,"radius":-2.0,"scale":0.85,"layer":"everything"})"},
        {prefs(nan, inf, -inf, {}), R"({"width":null,"radius":null,"scale":null,"layer":null})"},
        {prefs(9999, {}, {}, {}), R"({"width":9999.0,"radius":null,"scale":null,"layer":null})"},
    };
    for (const auto& [p, text] : cases) {
        EXPECT_EQ(serialize_island_prefs(p), text);
        // The event payload and the reply carry the same values.
        EXPECT_EQ(island_prefs_value(p), rt::Json::parse(text));
    }
    // What is written reads back as the same preferences.
    const IslandPrefs p = prefs(500, 16, 1.1, Layer::everything);
    // Writing and then reading back gives the same preferences.
    EXPECT_EQ(*parse_island_prefs_file(serialize_island_prefs(p)), p);
}

// Each case first loads a complete file, so a fallback to all unset shows as a real change rather
// than matching the starting state. A duplicate key or leading "\xff\xfe" bytes both give all
// unset.
TEST(IslandPrefsLoad, FileGivesThePreferencesAndAnythingElseAllUnset) {
    World w;
    const fs::path file = w.data_dir() / "island.json";
    struct Case {
        std::optional<std::string> content;  // none: no file
        IslandPrefs want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, kUnset},
        {R"({"width": 500})", prefs(500, {}, {}, {})},
        {"[500, null, 1.1, \"windows\"]\n", prefs(500, {}, 1.1, Layer::windows)},
        {R"({"width": 500, "width": 500})", kUnset},
        {"\xff\xfe{}", kUnset},
    };
    for (const auto& c : cases) {
        // Something else in memory first.
        write_text(file, R"({"width":1.0,"radius":2.0,"scale":3.0,"layer":"windows"})");
        load_island_prefs(w.app);
        ASSERT_EQ(current_island_prefs(), prefs(1, 2, 3, Layer::windows));

        // The error_code form keeps remove from throwing if it fails.
        std::error_code ignored;
        fs::remove(file, ignored);
        if (c.content) write_text(file, *c.content);
        load_island_prefs(w.app);
        EXPECT_EQ(current_island_prefs(), c.want) << c.content.value_or("(no file)");
    }
    // Loading leaves even a broken file as it is.
    EXPECT_EQ(*read_text(file), "\xff\xfe{}");
}

TEST(IslandPrefsLoad, UnknownFolderGivesAllUnset) {
    World w;
    write_text(w.data_dir() / "island.json", R"({"width": 500})");
    load_island_prefs(w.app);
    ASSERT_EQ(current_island_prefs(), prefs(500, {}, {}, {}));
    // Once the data folder lookup fails, loading resets to all unset instead of keeping the
    // earlier width of 500, and no path is given.
    w.h->fail_on(hl::Op::app_data_dir, "no home");
    load_island_prefs(w.app);
    EXPECT_EQ(current_island_prefs(), kUnset);
    EXPECT_EQ(island_prefs_path(w.app), std::nullopt);
}

// Everything a set does besides the save, with no island open.
TEST(IslandPrefsSet, ReplacesAllFieldsAndTellsEveryWindow) {
    World w;
    set_island_prefs(w.app, prefs(600, 10, 1.1, Layer::windows));
    // The second set replaces every field rather than merging: width, radius and layer from the
    // first become unset.
    set_island_prefs(w.app, prefs({}, {}, 1.2, {}));
    EXPECT_EQ(current_island_prefs(), prefs({}, {}, 1.2, {}));
    const auto sent = w.broadcasts("island-prefs");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], rt::Json::parse(R"({"width":null,"radius":null,"scale":1.2,"layer":null})"));

    // An integer width is kept as a float and sent back with its fraction.
    auto read = read_island_prefs(rt::Json::parse(R"({"width":500})"));
    ASSERT_TRUE(read.ok());
    set_island_prefs(w.app, *read);
    EXPECT_EQ(w.broadcasts("island-prefs").back()["width"].dump(), "500.0");
    // No island is open, so setting moves no window.
    EXPECT_TRUE(w.h->calls(hl::Op::set_position).empty());

    const fs::path file = w.data_dir() / "island.json";
    // Three sets were made, so three saves are asleep; moving the clock 400 ms wakes them, and the
    // file ends with the last values.
    ASSERT_TRUE(w.pass(400ms, 3));
    ASSERT_TRUE(wait_until([&] { return read_text(file).has_value(); }));
    EXPECT_EQ(*read_text(file), R"({"width":500.0,"radius":null,"scale":null,"layer":null})");
}

// A burst of changes is written once, 400 ms after the last one, with the last values.
TEST(IslandPrefsSet, BurstIsSavedOnceWithTheLastValues) {
    World w;
    const fs::path file = w.data_dir() / "island.json";
    rt::TimePoint last;
    // Widths 420, 440, 460, 480 and 500, each set 60 ms of test clock after the one before.
    for (int i = 1; i <= 5; ++i) {
        // 60 ms apart, each save asleep before the time moves on.
        if (i > 1) {
            // pass waits until the i-1 saves already started are asleep, so each one counts its
            // delay from its own change.
            ASSERT_TRUE(w.pass(60ms, static_cast<std::size_t>(i - 1)));
        }
        const auto before = w.clock->now();
        set_island_prefs(w.app, prefs(400 + 20 * i, {}, {}, {}));
        // Each change comes well within the delay of the one before.
        if (i > 1) {
            // Real time between changes must also stay below the delay, or an earlier save could
            // wake and write before it is superseded.
            ASSERT_LT(before - last, 300ms) << "the machine is too slow for this burst";
        }
        last = w.clock->now();
    }
    EXPECT_EQ(w.broadcasts("island-prefs").size(), 5u);
    // All five saves must be asleep before the clock moves again.
    ASSERT_TRUE(w.clock->wait_for_sleepers(5));

    // Each save replaces the file by a new one, so every write shows as a new inode. The
    // file is looked at after every millisecond of the second after the last change.
    std::set<ino_t> seen;
    std::optional<rt::TimePoint> first_seen;
    // The clock advances 1 ms per step, and stat records the file's inode whenever the file
    // exists.
    while (w.clock->now() < last + 1000ms) {
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0) {
            seen.insert(st.st_ino);
            if (!first_seen) first_seen = w.clock->now();
        }
        ASSERT_TRUE(w.pass(1ms));
    }
    ASSERT_TRUE(first_seen);
    EXPECT_GE(*first_seen - last, 400ms);
    // Because the clock moves in 1 ms steps, the file first appears exactly 400 ms after the last
    // change, not earlier.
    EXPECT_EQ(*first_seen - last, 400ms);
    // Only one inode is seen, so only one of the five saves wrote the file.
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(*read_text(file), R"({"width":500.0,"radius":null,"scale":null,"layer":null})");
}

// A save that dies half-way through writing leaves the user's previous look whole.
TEST(IslandPrefsSet, SaveFailingHalfWayKeepsTheOldFile) {
    World w;
    const fs::path file = w.data_dir() / "island.json";
    set_island_prefs(w.app, prefs(620, {}, 1.3, {}));
    ASSERT_TRUE(w.pass(400ms, 1));
    ASSERT_TRUE(wait_until([&] { return read_text(file).has_value(); }));

    // The user's previous look, on disk.
    const std::string old_text = R"({"width":560.0,"radius":12.0,"scale":1.1,"layer":"windows"})";
    write_text(file, old_text);

    // Files may grow to 10 bytes only, so the new text's write stops after 10 bytes.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The limit makes writes past 10 bytes fail; ignoring SIGXFSZ keeps the process alive, so the
    // write returns an error instead.
    auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The save runs on its own thread because it sleeps on the test clock, which this thread then
    // advances. It is given the current generation, so it counts as the newest save.
    std::thread save([&w] { save_island_prefs_thread(w.app, ISLAND_PREFS_SAVE_GENERATION.load()); });
    const bool saved_in_time = w.pass(400ms, 1);
    save.join();
    // The limit is restored before any assertion, so a failure cannot leave later tests with
    // 10-byte files.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_TRUE(saved_in_time);
    std::signal(SIGXFSZ, previous_handler);

    // The disk keeps the old text while memory keeps the values that were set.
    EXPECT_EQ(*read_text(file), old_text);
    EXPECT_EQ(current_island_prefs(), prefs(620, {}, 1.3, {}));
    // No half-written temporary file is left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(w.data_dir())) names.push_back(e.path().filename().string());
    // The failed save leaves nothing else in the folder.
    EXPECT_EQ(names, std::vector<std::string>{"island.json"});
    load_island_prefs(w.app);
    // Reloading reads the old file whole.
    EXPECT_EQ(current_island_prefs(), prefs(560, 12, 1.1, Layer::windows));
}

// The first World has no data folder until its save creates one.
TEST(IslandPrefsSet, MissingFolderIsCreatedAndUnknownFolderSkipsTheSave) {
    {
        World w;
        set_island_prefs(w.app, prefs({}, {}, {}, Layer::everything));
        ASSERT_TRUE(w.pass(400ms, 1));
        ASSERT_TRUE(wait_until([&] { return fs::exists(w.data_dir() / "island.json"); }));
    }
    World other;
    other.h->fail_on(hl::Op::app_data_dir, "no home");
    set_island_prefs(other.app, prefs(500, {}, {}, {}));
    // 450 ms covers the save's 400 ms delay with some margin.
    ASSERT_TRUE(other.pass(450ms, 1));  // the save's delay, and a little
    // The save asks for the folder once, gets the failure and writes nothing, while memory keeps
    // the new values.
    EXPECT_EQ(other.count(hl::Op::app_data_dir, ""), 1u);
    EXPECT_FALSE(fs::exists(other.data_dir()));
    EXPECT_EQ(current_island_prefs(), prefs(500, {}, {}, {}));
}

}  // namespace
}  // namespace qk::app::testing
