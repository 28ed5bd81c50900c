/*
 * Compares generated help with expected text at three levels: the whole help against a stored
 * file, single entries built from made-up options, and the packing of descriptions on its own. The
 * two tables have rows at and around the limits of 24 and 54 characters, where an error by one
 * would show.
 */
#include "test_runner/command_line/help_text.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace test_runner {
namespace {

std::string golden_help() {
  // Binary mode keeps the line ends as stored, so the comparison is byte for byte.
  std::ifstream in(std::string(NAVO_SOURCE_DIR) + "/tests/fixtures/help.txt", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(HelpText, MatchesTheGoldenHelp) {
  const std::string golden = golden_help();
  // A file that cannot be opened comes back as empty text; stopping here tells that apart from a
  // wrong help.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(help_text("hardware_e2e"), golden);
}

TEST(HelpText, UsageLineNamesTheProgramOrDots) {
  const auto first_lines = [](const std::string& help) {
    // Cuts before the Options block, so the check does not depend on the option table.
    return help.substr(0, help.find("Options:"));
  };
  EXPECT_EQ(first_lines(help_text("./bin/x y")), "Usage: ./bin/x y [OPTIONS] [FILTERS...]\n\n");
  EXPECT_EQ(first_lines(help_text(std::nullopt)), "Usage: ... [OPTIONS] [FILTERS...]\n\n");
}

TEST(HelpText, EntryHeadsShorterThan24ColumnsShareTheirLine) {
  const std::string indent(24, ' ');
  struct Row {
    OptionSpec option;
    std::string want;
  };
  const Row rows[] = {
      // Heads of 23, 24 and 26 characters.
      {{OptionId::List, "abcdefghijkl", '\0', "", "Text"}, "        --abcdefghijkl  Text"},
      {{OptionId::List, "abcdefghijklm", '\0', "", "Text"},
       "        --abcdefghijklm \n" + indent + "Text"},
      {{OptionId::List, "abcdefghij", '\0', "VALUE", "Text"},
       "        --abcdefghij VALUE\n" + indent + "Text"},
      {{OptionId::Help, "help", 'h', "", "One\n\ntwo"},
       "    -h, --help          One\n" + indent + "two"},
      {{OptionId::Unstable, "", 'Z', "V", "Text"}, "    -Z V                Text"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(option_help_entry(row.option), row.want);
  }
}

TEST(HelpText, PacksDescriptionsGreedily) {
  const std::string w54(54, 'w');
  const std::string w55(55, 'w');
  const std::string w53(53, 'w');
  struct Row {
    const char* name;
    std::string description;
    std::vector<std::string> want;
  };
  // The first two rows differ by one letter: 49 + 1 + 4 is 54 and fits, 49 + 1 + 5 is 55 and
  // breaks. In the fifth, 53 + 1 + 1 is one too many for "b", which then shares its line with "c".
  const Row rows[] = {
      {"fits exactly", std::string(49, 'a') + " bcde", {std::string(49, 'a') + " bcde"}},
      {"one over breaks", std::string(49, 'a') + " bcdef", {std::string(49, 'a'), "bcdef"}},
      {"long word alone", "a " + w55 + " b", {"a", w55, "b"}},
      {"full word alone", w54 + " b", {w54, "b"}},
      {"word after long word", w53 + " b c", {w53, "b c"}},
      {"whitespace runs collapse", "  a \t b\r\n\n   \n c   d  ", {"a b", "c d"}},
      {"source lines stay apart", "a\nb", {"a", "b"}},
      {"blank only", " \n\t\n ", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pack_description(row.description, 54), row.want);
  }
}

}  // namespace
}  // namespace test_runner
