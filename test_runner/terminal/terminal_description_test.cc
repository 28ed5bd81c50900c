/*
 * Exercises the colour rules first on a description alone, then through ReportOutput writing into
 * a string sink. The early tests build small descriptions by hand, so they control which
 * capabilities exist; the ReportOutput tests start from mintty_description(), whose sequences one
 * test pins on their own. Expected text is compared byte for byte, so a stray delay, a missing
 * reset or a wrong colour number shows up.
 */
#include "test_runner/terminal/terminal_description.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_runner/output_sink.h"
#include "test_runner/terminal/report_output.h"
#include "test_runner/terminal/terminfo_search.h"
#include "tests/support/sinks.h"

namespace test_runner {
namespace {

using testing_support::StringSink;
// Colours below 8 take the short form and the rest the indexed one: 2 gives \x1b[32m, 200 gives
// \x1b[38;5;200m.
constexpr std::string_view kSetaf = "\x1b[%?%p1%{8}%<%t3%p1%d%e38;5;%p1%d%;m";

// A description with the given colour-related capabilities; nullopt leaves one out.
TerminalDescription with(std::optional<std::int32_t> colors, bool setaf, bool setab) {
  TerminalDescription description;
  if (colors) description.numbers.emplace("colors", *colors);
  if (setaf) description.strings.emplace("setaf", kSetaf);
  if (setab) description.strings.emplace("setab", "\x1b[4%p1%dm");
  return description;
}

TEST(TerminalDescription, CountsColoursOnlyWithBothColourStrings) {
  struct Row {
    const char* name;
    TerminalDescription description;
    std::int32_t want;
  };
  // After the first row, each spoils one requirement. An absent number and a stored 0 give the
  // same count, though they take different paths.
  const Row rows[] = {
      {"all three", with(256, true, true), 256},
      {"no setab", with(256, true, false), 0},
      {"no setaf", with(256, false, true), 0},
      {"no colors number", with(std::nullopt, true, true), 0},
      {"colors 0", with(0, true, true), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.description.colour_count(), row.want);
  }
}

TEST(TerminalDescription, ExpandsTheForegroundBelowTheColourCount) {
  struct Row {
    std::int32_t colors;
    int colour;
    std::string want;
  };
  const Row rows[] = {
      // clang-format off
      {8, 2, "\x1b[32m"},
      {8, 7, "\x1b[37m"},
      {8, 10, "\x1b[32m"},  // 8..15 not below the count are lowered by 8
      {8, 15, "\x1b[37m"},
      {8, 16, ""},
      {3, 10, "\x1b[32m"},  // lowered to 2, which is below 3
      {16, 10, "\x1b[38;5;10m"},  // below the count: kept
      {256, 200, "\x1b[38;5;200m"},
      {2, 2, ""},
      {2, 1, "\x1b[31m"},
      // clang-format on
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.colors << " colours, colour " << row.colour);
    const auto got = with(row.colors, true, true).foreground_sequence(row.colour);
    // A colour at or above the count is still a success with empty text, so the {2, 2} and {8, 16}
    // rows pass here too.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, row.want);
  }
}

TEST(TerminalDescription, ResetsWithTheFirstOfSgr0SgrOp) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> strings;
    std::string want;
  };
  // Where op is listed ahead of sgr or sgr0, the row shows that the lookup order decides, not the
  // order given here. The first row's $<2> is a delay and must vanish. In the second row the
  // parameters read as 0, so the p1 and p2 parts are left out and p9 takes its else branch, adding
  // \x0f.
  const Row rows[] = {
      {"sgr0 first",
       {{"op", "\x1b[39;49m"}, {"sgr", "S"}, {"sgr0", "\x1b[m\x0f$<2>"}},
       "\x1b[m\x0f"},
      {"sgr with zero parameters",
       {{"op", "O"}, {"sgr", "\x1b[0%?%p1%t;7%;%?%p2%t;4%;m%?%p9%t\x0e%e\x0f%;"}},
       "\x1b[0m\x0f"},
      {"op last", {{"op", "\x1b[39;49m"}, {"setaf", "x"}}, "\x1b[39;49m"},
      {"none", {{"setaf", "x"}}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TerminalDescription description;
    for (const auto& [name, value] : row.strings) description.strings.emplace(name, value);
    const auto got = description.reset_sequence();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, row.want);
  }
}

TEST(TerminalDescription, ReportsMalformedStringsAsInvalidData) {
  TerminalDescription description = with(8, true, true);
  // Terminfo parameters are numbered from 1, so %p0 names none. The sgr0 string below breaks
  // differently, with a conversion that does not exist.
  description.strings["setaf"] = "\x1b[3%p0%dm";
  description.strings["sgr0"] = "\x1b[m%5q";
  const auto foreground = description.foreground_sequence(2);
  ASSERT_FALSE(foreground.has_value());
  EXPECT_EQ(foreground.error().kind, "InvalidData");
  const auto reset = description.reset_sequence();
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error().kind, "InvalidData");
  // Above the colour count setaf is not expanded, so it cannot fail.
  EXPECT_TRUE(description.foreground_sequence(100).has_value());
}

TEST(MinttyDescription, ColoursWithPlainSgrSequences) {
  const TerminalDescription mintty = mintty_description();
  EXPECT_EQ(mintty.names, std::vector<std::string>{"cygwin"});
  EXPECT_TRUE(mintty.booleans.empty());
  EXPECT_EQ(mintty.colour_count(), 8);
  EXPECT_EQ(mintty.foreground_sequence(2).value(), "\x1b[32m");
  EXPECT_EQ(mintty.reset_sequence().value(), "\x1b[0m");
  EXPECT_EQ(mintty.strings.at("bold"), "\x1b[1m");
}

// The coloured write of the report, over a real description.
TEST(ReportOutputColour, WrapsWordsOnlyWhenColourIsOnAndADescriptionExists) {
  // ReportOutput keeps only a pointer to the description, so this object has to outlive each `out`
  // built in the loop.
  const TerminalDescription mintty = mintty_description();
  struct Row {
    const char* name;
    const TerminalDescription* terminal;
    bool colour;
    std::string want;
  };
  const Row rows[] = {
      {"on", &mintty, true, "test \x1b[32mok\x1b[0m\x1b[33mi\x1b[0m\n"},
      {"off", &mintty, false, "test oki\n"},
      {"no description", nullptr, true, "test oki\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StringSink sink;
    ReportOutput out(sink, row.terminal, row.colour);
    out.write("test ");
    ASSERT_TRUE(out.write_coloured("ok", Colour::Green).has_value());
    ASSERT_TRUE(out.write_coloured("i", Colour::Yellow).has_value());
    out.write("\n");
    ASSERT_TRUE(out.flush().has_value());
    EXPECT_EQ(sink.text, row.want);
  }
}

TEST(ReportOutputColour, PassesExpansionErrorsUp) {
  TerminalDescription broken = mintty_description();
  // Only the reset string is damaged: the foreground for red still expands, and the word must fail
  // because its closing sequence cannot.
  broken.strings["sgr0"] = "%p0";
  StringSink sink;
  ReportOutput out(sink, &broken, true);
  // The second attempt gets the stored error back from the cache; a failure must not turn into
  // success by being asked for twice.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto written = out.write_coloured("FAILED", Colour::Red);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, "InvalidData");
  }
}

TEST(ReportOutputColour, WritesEachColourWithItsOwnSequence) {
  const TerminalDescription mintty = mintty_description();
  StringSink sink;
  ReportOutput out(sink, &mintty, true);
  // The first round fills the caches and the second reads them, so a slot mixed up between colours
  // would show as a different second half.
  for (int round = 0; round < 2; ++round) {
    for (Colour colour : {Colour::Red, Colour::Green, Colour::Yellow, Colour::Cyan}) {
      ASSERT_TRUE(out.write_coloured("w", colour).has_value());
    }
  }
  ASSERT_TRUE(out.flush().has_value());
  const std::string round = "\x1b[31mw\x1b[0m\x1b[32mw\x1b[0m\x1b[33mw\x1b[0m\x1b[36mw\x1b[0m";
  EXPECT_EQ(sink.text, round + round);
}

}  // namespace
}  // namespace test_runner
