// How a runner executable ended, as the failure messages of the hardware cases say it. Pure
// functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "test_runner/runner_processes/process.h"

namespace hardware_suite {

// "exit status: {code}" for a process that exited; "signal: {N}{name}" for one killed by signal
// N, where {name} is " (SIGKILL)" and the like for the signals 1 to 31 and empty above them,
// followed by " (core dumped)" when a core was dumped. Precondition: `status` is the status of a
// terminated process (not of a stopped one).
std::string status_text(test_runner::WaitStatus status);

}  // namespace hardware_suite
