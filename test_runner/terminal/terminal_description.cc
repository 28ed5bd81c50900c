#include "test_runner/terminal/terminal_description.h"

#include <array>

#include "test_runner/terminal/terminfo_params.h"

namespace test_runner {

namespace {

// `capability` expanded with `parameters`, without its delays: the report never waits for a
// terminal, and a delay written as text would show up on the screen.
Result<std::string, IoError> expand_for_output(std::string_view capability,
                                               std::span<const std::int32_t> parameters) {
  auto expanded = expand_parameterized(capability, parameters);
  if (!expanded) return expanded;
  return without_delays(*expanded);
}

}  // namespace

std::int32_t TerminalDescription::colour_count() const {
  if (!strings.contains("setaf") || !strings.contains("setab")) return 0;
  const auto colours = numbers.find("colors");
  return colours == numbers.end() ? 0 : colours->second;
}

Result<std::string, IoError> TerminalDescription::foreground_sequence(int n) const {
  const std::int32_t count = colour_count();
  if (n >= 8 && n <= 15 && n >= count) n -= 8;
  if (n >= count) return std::string();
  const std::array<std::int32_t, 1> parameters = {n};
  return expand_for_output(strings.find("setaf")->second, parameters);
}

Result<std::string, IoError> TerminalDescription::reset_sequence() const {
  for (std::string_view name : {"sgr0", "sgr", "op"}) {
    const auto reset = strings.find(name);
    if (reset != strings.end()) return expand_for_output(reset->second, {});
  }
  return std::string();
}

}  // namespace test_runner
