/*
 * Reads digits from the left into a 64-bit value and stops at the first problem, so a text with
 * two problems reports the earlier one.
 */
#include "test_runner/command_line/number_syntax.h"

#include <limits>

namespace test_runner {

std::string_view number_problem_text(NumberProblem problem) {
  switch (problem) {
    case NumberProblem::Empty:
      return "cannot parse integer from empty string";
    case NumberProblem::InvalidDigit:
      return "invalid digit found in string";
    case NumberProblem::TooLarge:
      return "number too large to fit in target type";
  }
  return "invalid digit found in string";
}

Result<std::uint64_t, NumberProblem> parse_number(std::string_view text) {
  if (text.empty()) return Unexpected{NumberProblem::Empty};
  // A lone sign leaves no digits: its own character is the invalid one.
  if (text.front() == '+' && text.size() > 1) text.remove_prefix(1);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return Unexpected{NumberProblem::InvalidDigit};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently: at
    // 1844674407370955161 a 5 still fits, but for a 6 the bound (kMax - 6) / 10 is
    // 1844674407370955160, and the value is above it.
    if (value > (kMax - digit) / 10) return Unexpected{NumberProblem::TooLarge};
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace test_runner
