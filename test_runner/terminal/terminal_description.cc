#include "test_runner/terminal/terminal_description.h"

namespace test_runner {

// Placeholder until the terminfo expansion lands: no colours, no reset.
std::int32_t TerminalDescription::colour_count() const { return 0; }
Result<std::string, IoError> TerminalDescription::foreground_sequence(int) const {
  return std::string();
}
Result<std::string, IoError> TerminalDescription::reset_sequence() const { return std::string(); }

}  // namespace test_runner
