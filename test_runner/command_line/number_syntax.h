// The number syntax of the command line and the environment settings: an optional "+", then one
// or more ASCII decimal digits, with a value that fits in 64 unsigned bits. Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "test_runner/result.h"

namespace test_runner {

// Why a text is not a number; the first problem found reading from the left.
enum class NumberProblem : std::uint8_t { Empty, InvalidDigit, TooLarge };

// The reason as the messages quote it, e.g. "invalid digit found in string".
std::string_view number_problem_text(NumberProblem problem);

// The value of `text`, or the first problem found in it. "+7" and "007" are 7; " 7", "-0", "+"
// and "0x7" are invalid digits; a value above 2^64 - 1 is too large.
Result<std::uint64_t, NumberProblem> parse_number(std::string_view text);

}  // namespace test_runner
