/*
 * Bumps one counter per finished test and, except for measurements, keeps its descriptor and
 * captured output for a result section.
 */
#include "test_runner/outcome_types.h"

namespace test_runner {

void RunCounters::record(FinishedTest test) {
  using Kind = TestOutcome::Kind;
  switch (test.outcome.kind) {
    case Kind::Passed:
      ++passed;
      successes.emplace_back(test.descriptor, std::move(test.output));
      break;
    case Kind::Failed:
      ++failed;
      failures.emplace_back(test.descriptor, std::move(test.output));
      break;
    case Kind::FailedWithMessage:
      ++failed;
      // Must come before the move below; the explanation travels behind the captured bytes, as the
      // list has no field for it.
      test.output += "note: ";
      test.output += test.outcome.text;
      failures.emplace_back(test.descriptor, std::move(test.output));
      break;
    case Kind::Ignored:
      ++ignored;
      ignored_tests.emplace_back(test.descriptor, std::move(test.output));
      break;
    case Kind::Measured:
      ++measured;
      break;
    case Kind::TimeLimitExceeded:
      // Shares the failed counter, so succeeded() turns false, but has its own list: one plain
      // failure and one timeout give failed == 2 with one entry in each list.
      ++failed;
      time_limit_failures.emplace_back(test.descriptor, std::move(test.output));
      break;
  }
}

}  // namespace test_runner
