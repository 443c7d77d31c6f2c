// The installer's parameters: their order, and the quoting that carries the running
// program's arguments over to the new version intact.

#include <gtest/gtest.h>

#include "updates/updater/installer.h"
#include "updates/updates.h"

namespace qk::updater {
namespace {

// One quoting case: the argument as the program received it, and the text expected on the
// installer's command line.
struct QuoteCase {
    const char* name;
    std::string arg;
    std::string quoted;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class InstallerArgQuoting : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(InstallerArgQuoting, Quotes) { EXPECT_EQ(quote_installer_arg(GetParam().arg), GetParam().quoted); }

// Only an empty argument or one holding a space, tab or slash is wrapped in double quotes. A
// double quote is escaped with a backslash, and backslashes are doubled only before a quote or
// before the closing wrap quote. For example, a path with a space that ends in two backslashes is
// wrapped and ends in four, so its closing quote stays a quote.
INSTANTIATE_TEST_SUITE_P(
    Args, InstallerArgQuoting,
    ::testing::Values(QuoteCase{"Plain", "--autostart", "--autostart"},
                      QuoteCase{"Empty", "", R"("")"},
                      QuoteCase{"Space", "two words", R"("two words")"},
                      QuoteCase{"Tab", "a\tb", "\"a\tb\""},
                      QuoteCase{"Slash", "a/b", R"("a/b")"},
                      QuoteCase{"BackslashAlone", R"(C:\dir\file)", R"(C:\dir\file)"},
                      QuoteCase{"TrailingBackslashUnwrapped", R"(C:\dir\)", R"(C:\dir\)"},
                      QuoteCase{"TrailingBackslashesWrapped", R"(C:\Program Files\\)", R"("C:\Program Files\\\\")"},
                      QuoteCase{"Quote", R"(say"hi")", R"(say\"hi\")"},
                      QuoteCase{"QuoteWrapped", R"(say "hi")", R"("say \"hi\"")"},
                      QuoteCase{"BackslashesBeforeQuote", R"(a\\"b)", R"(a\\\\\"b)"},
                      QuoteCase{"OnlyAQuote", R"(")", R"(\")"}),
    [](const auto& info) { return std::string(info.param.name); });

// Passive mode gives /P, followed by /UPDATE, /R and /ARGS, then each of the program's arguments
// quoted as above. /ARGS stays even when there are no arguments.
TEST(InstallerParameters, PassiveModeUpdateThenTheProgramsArguments) {
    InstallerOptions options;
    options.install_mode = "passive";
    options.process_args = {"--autostart", "two words"};
    EXPECT_EQ(installer_parameters(options),
              (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS", "--autostart", "\"two words\""}));

    options.process_args = {};
    EXPECT_EQ(installer_parameters(options), (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS"}));

}

// Notes with no value are written as null rather than left out. In notes, a newline and quotes are
// escaped but non-ASCII letters are written as they are, and update_info_value dumps to the same
// text as serialize_update_info.
TEST(UpdateInfo, WrittenCompactInTheKeyOrderWithNotesAlwaysPresent) {
    EXPECT_EQ(app::serialize_update_info({"1.2.0", "1.1.0", std::nullopt}),
              R"({"version":"1.2.0","currentVersion":"1.1.0","notes":null})");
    EXPECT_EQ(app::serialize_update_info({"2.0.0-rc.1", "1.1.0", "Line one\n\"quoted\" – ünïcode"}),
              "{\"version\":\"2.0.0-rc.1\",\"currentVersion\":\"1.1.0\",\"notes\":\"Line one\\n\\\"quoted\\\" – ünïcode\"}");
    EXPECT_EQ(app::update_info_value({"1.2.0", "1.1.0", "x"}).dump(), app::serialize_update_info({"1.2.0", "1.1.0", "x"}));
}

}  // namespace
}  // namespace qk::updater
