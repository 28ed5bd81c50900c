/*
 * Runs judge_outcome over a table of expectations, failures and times and compares the resulting
 * kind; the texts of the outcomes are not compared.
 */
#include "test_runner/run/judgement.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace test_runner {
namespace {

using namespace std::chrono_literals;

TEST(JudgeOutcome, FollowsExpectationAndTimeLimit) {
  using Kind = TestOutcome::Kind;
  // ensure_time is what turns a slow pass into a time limit failure; report_only leaves it unset,
  // so its 5s row passes.
  TimeReport ensure;
  ensure.ensure_time = true;
  TimeReport report_only;
  struct Row {
    std::string_view label;
    ExpectedFailure expected;
    std::string_view expected_message;
    std::optional<std::string> failure;
    std::optional<std::chrono::nanoseconds> time;
    std::optional<TimeReport> time_report;
    Kind want;
  };
  // The rows around the limit are one nanosecond apart: 1000ms meets the critical time and is over
  // the limit, 999'999'999ns passes. A slow body that also failed stays Failed, since the
  // expectation is judged before the time.
  const Row rows[] = {
      {"passes", ExpectedFailure::No, "", std::nullopt, std::nullopt, std::nullopt, Kind::Passed},
      {"fails", ExpectedFailure::No, "", "boom", std::nullopt, std::nullopt, Kind::Failed},
      {"at the critical time", ExpectedFailure::No, "", std::nullopt, 1000ms, ensure,
       Kind::TimeLimitExceeded},
      {"just below it", ExpectedFailure::No, "", std::nullopt, 999'999'999ns, ensure, Kind::Passed},
      {"slow without ensure", ExpectedFailure::No, "", std::nullopt, 5s, report_only, Kind::Passed},
      {"slow failure stays failed", ExpectedFailure::No, "", "boom", 5s, ensure, Kind::Failed},
      {"expected and raised", ExpectedFailure::Yes, "", "boom", std::nullopt, std::nullopt,
       Kind::Passed},
      {"expected, not raised", ExpectedFailure::Yes, "", std::nullopt, std::nullopt, std::nullopt,
       Kind::FailedWithMessage},
      {"expected text found", ExpectedFailure::YesWithMessage, "oo", "boom", std::nullopt,
       std::nullopt, Kind::Passed},
      {"expected text missing", ExpectedFailure::YesWithMessage, "xyz", "boom", std::nullopt,
       std::nullopt, Kind::FailedWithMessage},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TestDescriptor test;
    // Limits are looked up by kind, so the 1000ms boundary in the rows holds for Integration
    // tests.
    test.kind = TestKind::Integration;
    test.expected_failure = row.expected;
    test.expected_message = row.expected_message;
    EXPECT_EQ(judge_outcome(test, row.failure, row.time, row.time_report).kind, row.want);
  }
}

}  // namespace
}  // namespace test_runner
