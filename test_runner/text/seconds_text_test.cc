/*
 * Pins the exact text both seconds_text overloads return, using tables of inputs and expected
 * strings. The first table passes whole seconds and nanoseconds directly and covers leading zeros,
 * sums where a double drops digits, and whole numbers above 2^53. The second starts from
 * std::chrono durations, so the split into seconds and remainder is exercised as well.
 */
#include "test_runner/text/seconds_text.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include <gtest/gtest.h>

namespace test_runner {
namespace {

TEST(SecondsText, PrintsTheShortestRoundTripDecimalPositionally) {
  struct Row {
    std::uint64_t seconds;
    std::uint32_t nanos;
    std::string_view want;
  };
  // As a double this rounds up to 2^64, whose shortest form has the 17 digits 18446744073709552
  // and exponent 19, so 19 + 1 - 17 = 3 zeros are appended. Adding 0.999999999 is lost at that
  // size.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Row rows[] = {
      {0, 0, "0"},
      {1, 0, "1"},
      {2, 0, "2"},
      {0, 500'000'000, "0.5"},
      {0, 1'500'000, "0.0015"},
      {0, 100, "0.0000001"},
      {0, 1, "0.000000001"},
      {0, 412'700, "0.0004127"},
      {12, 250'000'000, "12.25"},
      {12, 500'000'000, "12.5"},
      {1, 250'000'000, "1.25"},
      {0, 999'999'999, "0.999999999"},
      {1, 1, "1.000000001"},
      {3600, 0, "3600"},
      // The nanoseconds vanish in the sum: the double has no room for them.
      {123'456'789'012, 1, "123456789012"},
      {4'102'444'800, 123'456'789, "4102444800.123457"},
      // 2^53 + 1 is not a double; the nearest one is 2^53.
      {9'007'199'254'740'993, 0, "9007199254740992"},
      // Large whole numbers: the shortest digits, then zeros, never an exponent.
      {kMax, 0, "18446744073709552000"},
      {kMax, 999'999'999, "18446744073709552000"},
      {100'000'000'000'000'000, 0, "100000000000000000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(seconds_text(row.seconds, row.nanos), row.want);
  }
}

TEST(SecondsText, SplitsADurationIntoSecondsAndNanoseconds) {
  using std::chrono::nanoseconds;
  struct Row {
    nanoseconds duration;
    std::string_view want;
  };
  // The last row splits into 9223372036 s and 854775807 ns; doubles of that size lie about 2
  // microseconds apart, so six decimals are enough to read the value back.
  const Row rows[] = {
      {nanoseconds(0), "0"},
      {std::chrono::seconds(1), "1"},
      {std::chrono::milliseconds(1500), "1.5"},
      {std::chrono::microseconds(1500), "0.0015"},
      {nanoseconds(100), "0.0000001"},
      {std::chrono::milliseconds(12'250), "12.25"},
      {nanoseconds(std::numeric_limits<nanoseconds::rep>::max()), "9223372036.854776"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(seconds_text(row.duration), row.want);
  }
}

}  // namespace
}  // namespace test_runner
