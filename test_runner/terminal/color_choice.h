// The colour decision of a run: whether the human-readable report writes colour sequences. Pure;
// safe on any thread.
#pragma once

#include "test_runner/command_line/options.h"

namespace test_runner {

// Always: on. Never: off. Auto: on exactly when output capture is on and standard output is a
// terminal. Nothing else (neither the terminal description nor the thread count) counts. A
// listing never asks: it is always uncoloured.
bool decide_colour(ColorMode mode, bool capture_on, bool stdout_is_terminal);

}  // namespace test_runner
