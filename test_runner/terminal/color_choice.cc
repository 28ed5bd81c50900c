/*
 * Settles a forced mode inside the switch, so the capture, terminal and no-colour flags are
 * consulted only for Auto.
 */
#include "test_runner/terminal/color_choice.h"

namespace test_runner {

bool decide_colour(ColorMode mode, bool capture_on, bool stdout_is_terminal, bool no_colour_asked) {
  switch (mode) {
    case ColorMode::Always:
      return true;
    case ColorMode::Never:
      return false;
    case ColorMode::Auto:
      break;
  }
  return capture_on && stdout_is_terminal && !no_colour_asked;
}

}  // namespace test_runner
