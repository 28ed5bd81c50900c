// The runner's options: one row per option, in the order of the help text and of the duplicate
// check. Constant data; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace test_runner {

// The rows of the option table, in table order.
enum class OptionId : std::uint8_t {
  IncludeIgnored,
  Ignored,
  ForceRunInProcess,
  ExcludeShouldPanic,
  Test,
  Bench,
  List,
  FailFast,
  Help,
  Logfile,
  NoCapture,
  TestThreads,
  Skip,
  Quiet,
  Exact,
  Color,
  Format,
  ShowOutput,
  Unstable,
  ReportTime,
  EnsureTime,
  Shuffle,
  ShuffleSeed,
  NoCaptureAlias,
};

inline constexpr std::size_t kOptionCount = static_cast<std::size_t>(OptionId::NoCaptureAlias) + 1;

struct OptionSpec {
  OptionId id;
  std::string_view long_name;  // without the dashes; empty for a letter-only option
  char letter = '\0';          // '\0' when the option has no one-letter form
  // The help's placeholder for the value; empty for a flag, which takes none.
  std::string_view value;
  // The help's description: lines separated by '\n', each packed into 54 columns.
  std::string_view description;
  bool hidden = false;  // left out of the help

  bool takes_value() const { return !value.empty(); }
  // The name messages give the option: its long name, else its letter.
  std::string_view display_name() const {
    return long_name.empty() ? std::string_view(&letter, 1) : long_name;
  }
};

// All rows, indexed by OptionId.
std::span<const OptionSpec> option_table();

const OptionSpec& option_spec(OptionId id);

}  // namespace test_runner
