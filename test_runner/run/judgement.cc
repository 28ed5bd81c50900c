/*
 * Matches the failure against the test's expectation first: a mismatch returns at once, while a
 * match leaves the switch and goes on to the time check.
 */
#include "test_runner/run/judgement.h"

#include <string>

namespace test_runner {

TestOutcome judge_outcome(const TestDescriptor& test, const std::optional<std::string>& failure,
                          std::optional<std::chrono::nanoseconds> exec_time,
                          const std::optional<TimeReport>& time_report) {
  using Kind = TestOutcome::Kind;
  switch (test.expected_failure) {
    case ExpectedFailure::No:
      if (failure) return {Kind::Failed, {}};
      break;
    case ExpectedFailure::Yes:
      if (!failure) return {Kind::FailedWithMessage, "test did not fail as expected"};
      break;
    case ExpectedFailure::YesWithMessage:
      if (!failure) return {Kind::FailedWithMessage, "test did not fail as expected"};
      // A case-sensitive substring search: "oo" accepts the failure "boom", "xyz" does not.
      if (failure->find(test.expected_message) == std::string::npos) {
        return {Kind::FailedWithMessage,
                "failure message did not contain the expected text\n  failure message: \"" +
                    *failure + "\"\n    expected text: \"" + std::string(test.expected_message) +
                    "\""};
      }
      break;
  }
  // Comes last, so a body that missed its expectation keeps that result however slow it was.
  // Reaching the critical time exactly counts as exceeding it; without a measured time there is no
  // check.
  if (time_report && time_report->ensure_time && exec_time &&
      *exec_time >= time_report->thresholds(test.kind).critical) {
    return {Kind::TimeLimitExceeded, {}};
  }
  return {Kind::Passed, {}};
}

}  // namespace test_runner
