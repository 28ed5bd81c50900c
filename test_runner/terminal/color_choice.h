// The colour decision of a run: whether the human-readable report writes colour sequences. Pure;
// safe on any thread.
#pragma once

#include "test_runner/command_line/options.h"

namespace test_runner {

// Always: on. Never: off. Auto: on exactly when output capture is on, standard output is a
// terminal and the user did not ask for no colour (`no_colour_asked`: a non-empty NO_COLOR).
// Nothing else (neither the terminal description nor the thread count) counts. A listing never
// asks: it is always uncoloured.
bool decide_colour(ColorMode mode, bool capture_on, bool stdout_is_terminal,
                   bool no_colour_asked = false);

}  // namespace test_runner
