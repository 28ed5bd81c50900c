// How a finished test body is judged: its failure against what the test expected, and its time
// against the run's time limits. A pure function; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "test_runner/command_line/options.h"
#include "test_runner/outcome_types.h"
#include "test_runner/registry_types.h"

namespace test_runner {

// Judges a finished body: `failure` holds the failure message when the body failed.
TestOutcome judge_outcome(const TestDescriptor& test, const std::optional<std::string>& failure,
                          std::optional<std::chrono::nanoseconds> exec_time,
                          const std::optional<TimeReport>& time_report);

}  // namespace test_runner
