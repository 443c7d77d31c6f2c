// Feed text written into one standard-error line: what is escaped, and in which form.
// Valid UTF-8 text passes as it is; a byte that is no part of valid UTF-8, a control
// character, and a character that reorders or breaks the line are written as escapes.

#include <gtest/gtest.h>

#include "updates/updates.h"

namespace qk::app {
namespace {

struct Case {
    const char* name;
    std::string text;
    std::string line;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OneLine : public ::testing::TestWithParam<Case> {};

TEST_P(OneLine, EscapesWhatCouldLeaveTheLine) { EXPECT_EQ(one_line(GetParam().text), GetParam().line); }

INSTANTIATE_TEST_SUITE_P(
    Texts, OneLine,
    ::testing::Values(
        // Valid text, in any script, stays as it is, up to the last code point.
        Case{"Ascii", "update check failed: 1.2.0", "update check failed: 1.2.0"},
        Case{"ManyScripts", "Gr\xc3\xb6\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xf0\x9f\x98\x80",
             "Gr\xc3\xb6\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xf0\x9f\x98\x80"},
        Case{"NoBreakSpaceAfterTheControls", "\xc2\xa0", "\xc2\xa0"},
        Case{"BesideTheSeparatorsAndBidiControls", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
             "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        Case{"HighestCodePoint", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        // Control characters.
        Case{"LineEndsAndTab", "a\nb\rc\td", "a\\nb\\rc\\td"},
        Case{"EscapeAndDelete", "\x1b[2J\x7f", "\\x1b[2J\\x7f"},
        Case{"C1AsCharacters", "\xc2\x80\xc2\x9b\xc2\x9f", "\\u0080\\u009b\\u009f"},
        // Bytes that are no part of valid UTF-8, each written as itself.
        Case{"LoneC1Bytes", "\x9b[2J\x80\x9f", "\\x9b[2J\\x80\\x9f"},
        Case{"LoneContinuationBytes", "a\xbf" "b\xa0", "a\\xbfb\\xa0"},
        Case{"TruncatedAtTheEnd", "ok\xe2\x82", "ok\\xe2\\x82"},
        Case{"TruncatedBeforeText", "\xf0\x9f\x98" "x\xc3" "y", "\\xf0\\x9f\\x98x\\xc3y"},
        Case{"ValidRightAfterInvalid", "\x80\xc3\xa9", "\\x80\xc3\xa9"},
        Case{"OverlongSlash", "\xc0\xaf\xc1\xbf", "\\xc0\\xaf\\xc1\\xbf"},
        Case{"OverlongThreeAndFourBytes", "\xe0\x80\xaf\xf0\x80\x80\xaf", "\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"},
        Case{"OverlongC1", "\xe0\x82\x9b", "\\xe0\\x82\\x9b"},
        Case{"Surrogates", "\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
        Case{"PastU10FFFF", "\xf4\x90\x80\x80\xf5\x80\x80\x80", "\\xf4\\x90\\x80\\x80\\xf5\\x80\\x80\\x80"},
        Case{"NeverInUtf8", "\xfe\xff", "\\xfe\\xff"},
        // Characters that would reorder or break the line.
        Case{"LineAndParagraphSeparators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
        Case{"EmbeddingsAndOverrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
             "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        Case{"Isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qk::app
