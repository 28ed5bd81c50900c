// The stand-in runners' settings: environment variables read as switches, bounded numbers or
// text, each rejected with a BadValue naming the variable when malformed. Single-threaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stand_in {

// A malformed setting: `message` names the variable and says what it should be. The runner
// writes it as one line on standard error and exits with kUsageError.
struct BadValue {
  std::string message;
};

inline constexpr int kUsageError = 2;

// The value of the variable `name`, or nullopt when it is unset.
std::optional<std::string_view> variable(const char* name);

// 0 or 1 (unset means 0); throws BadValue for anything else.
bool switch_value(const char* name);

struct Range {
  std::uint64_t low, high;
};

// A decimal number within `range`, digits only (no sign, no spaces); `fallback` when unset.
// Throws BadValue for anything else.
std::uint64_t number_value(const char* name, Range range, std::uint64_t fallback);

}  // namespace stand_in
