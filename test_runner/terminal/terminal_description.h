// TerminalDescription: one terminal's capabilities as read from its compiled terminfo entry (or
// the built-in fallback), and the colour rules over it. Immutable once built; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_runner/io_error.h"
#include "test_runner/result.h"

namespace test_runner {

struct TerminalDescription {
  std::vector<std::string> names;
  std::map<std::string, bool, std::less<>> booleans;
  std::map<std::string, std::int32_t, std::less<>> numbers;
  std::map<std::string, std::string, std::less<>> strings;

  // "colors" when the description has "setaf", "setab" and a "colors" number; else 0.
  std::int32_t colour_count() const;

  // The expanded "setaf" for colour `n` (lowered by 8 for 8..15 when not below the colour
  // count), or empty when `n` is not below the colour count. Fails with InvalidData when the
  // string cannot be expanded.
  Result<std::string, IoError> foreground_sequence(int n) const;

  // The first of "sgr0", "sgr", "op" that exists, expanded with no parameters; empty if none.
  Result<std::string, IoError> reset_sequence() const;
};

}  // namespace test_runner
