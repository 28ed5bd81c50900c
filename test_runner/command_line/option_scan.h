// Scanning of the command line: which options occur with which values, and the free arguments
// (the filters). Knows the syntax only; what the options mean is parse_options' business. Pure;
// any thread.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "test_runner/command_line/option_table.h"
#include "test_runner/result.h"

namespace test_runner {

struct ScannedArguments {
  // One entry per occurrence of each option, in command-line order: its value, or the empty
  // text for a flag.
  std::array<std::vector<std::string>, kOptionCount> occurrences;
  std::vector<std::string> free_arguments;

  bool given(OptionId id) const { return !occurrences[static_cast<std::size_t>(id)].empty(); }
  // The value of an option that occurs exactly once (the duplicate check ensures it), else null.
  const std::string* value(OptionId id) const {
    const auto& values = occurrences[static_cast<std::size_t>(id)];
    return values.empty() ? nullptr : &values.front();
  }
  const std::vector<std::string>& values(OptionId id) const {
    return occurrences[static_cast<std::size_t>(id)];
  }
};

// Scans the arguments after argument 0. Free arguments may stand anywhere; "--" makes every later
// argument free; "--name[=value]" is a long option ("--h" is the letter h); "-abc" is a group of
// letters, where a letter that takes a value takes the rest of the group or else the next
// argument, whatever it is. Then every option but --skip, in table order, may occur only once.
// The first problem gives an Error with its message ("Unrecognized option: 'x'", ...).
Result<ScannedArguments> scan_arguments(std::span<const std::string> args);

}  // namespace test_runner
