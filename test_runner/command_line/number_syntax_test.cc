/*
 * Runs parse_number over two tables, one of accepted texts with their values and one of rejected
 * texts with the reason that number_problem_text gives. The second table thereby checks the
 * parser's choice of problem and its wording together.
 */
#include "test_runner/command_line/number_syntax.h"

#include <string>

#include <gtest/gtest.h>

namespace test_runner {
namespace {

TEST(NumberSyntax, AcceptsOptionalPlusAndDigitsUpToTheLimit) {
  struct Row {
    std::string_view text;
    std::uint64_t want;
  };
  // The last row has 21 digits: leading zeros do not count towards the limit, because the value is
  // checked and not the length.
  const Row rows[] = {{"0", 0},
                      {"+0", 0},
                      {"00", 0},
                      {"4", 4},
                      {"+4", 4},
                      {"0007", 7},
                      {"18446744073709551615", 18446744073709551615ULL},
                      {"+018446744073709551615", 18446744073709551615ULL}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto number = parse_number(row.text);
    // Ends the test on a failure, as the value below may be read only when there is one.
    ASSERT_TRUE(number.has_value());
    EXPECT_EQ(*number, row.want);
  }
}

TEST(NumberSyntax, ReportsTheFirstProblemFromTheLeft) {
  struct Row {
    std::string_view text;
    std::string_view reason;
  };
  // Only one plus is skipped, so in "++1" the second is read as a digit and refused. The bytes of
  // the non-ASCII digit lie outside '0' to '9' whether char is signed or not.
  const Row rows[] = {
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"++1", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},
      {"1 ", "invalid digit found in string"},
      {"1_000", "invalid digit found in string"},
      {"0x10", "invalid digit found in string"},
      {"\xd9\xa3", "invalid digit found in string"},  // a non-ASCII digit
      {"18446744073709551616", "number too large to fit in target type"},
      {"99999999999999999999999", "number too large to fit in target type"},
      // The value passes the limit before the bad character is reached, and the other way round.
      {"18446744073709551616x", "number too large to fit in target type"},
      {"1x8446744073709551616", "invalid digit found in string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto number = parse_number(row.text);
    ASSERT_FALSE(number.has_value());
    EXPECT_EQ(number_problem_text(number.error()), row.reason);
  }
}

}  // namespace
}  // namespace test_runner
