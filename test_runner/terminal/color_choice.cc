#include "test_runner/terminal/color_choice.h"

namespace test_runner {

bool decide_colour(ColorMode mode, bool capture_on, bool stdout_is_terminal) {
  switch (mode) {
    case ColorMode::Always:
      return true;
    case ColorMode::Never:
      return false;
    case ColorMode::Auto:
      break;
  }
  return capture_on && stdout_is_terminal;
}

}  // namespace test_runner
