/*
 * Passes each report operation to the listed reporters in turn and folds their results into one.
 * The operations share `each`, which keeps the first error and has `drop` shrink the list, so a
 * failure in one operation decides who receives the next. Once `primary_` is null, no reporter is
 * offered the captured output's buffer itself, just a view.
 */
#include "test_runner/reporters/reporter_fan.h"

#include <utility>
#include <vector>

namespace test_runner {

template <typename Operation>
IoResult ReporterFan::each(const Operation& operation) {
  IoResult first;
  // The index moves on only after a success, because `drop` shifts the later reports down into
  // slot `i`. With four reports and the first failing at 0, the first and fourth go, and the
  // second, now at 0, still gets this operation.
  for (std::size_t i = 0; i < reporters_.size();) {
    if (IoResult done = operation(*reporters_[i]); !done) {
      // Later errors still drop their report but are not returned.
      if (first) first = std::move(done);
      // The failed report and the primary go; the reports before `i` stay where they are.
      drop(reporters_[i]);
      continue;
    }
    ++i;
  }
  return first;
}

void ReporterFan::drop(const Reporter* failed) {
  // After an earlier error this is null and matches no entry, so just `failed` is erased.
  const Reporter* const primary = primary_;
  std::erase_if(reporters_, [&](const Reporter* r) { return r == failed || r == primary; });
  primary_ = nullptr;
}

IoResult ReporterFan::discovery_started() {
  return each([](Reporter& reporter) { return reporter.discovery_started(); });
}

IoResult ReporterFan::test_discovered(const TestDescriptor& test, std::string_view kind_word) {
  return each([&](Reporter& reporter) { return reporter.test_discovered(test, kind_word); });
}

IoResult ReporterFan::discovery_finished(const DiscoveryCounters& counters) {
  return each([&](Reporter& reporter) { return reporter.discovery_finished(counters); });
}

IoResult ReporterFan::run_started(std::size_t test_count, std::optional<std::uint64_t> seed) {
  return each([&](Reporter& reporter) { return reporter.run_started(test_count, seed); });
}

IoResult ReporterFan::test_started(const TestDescriptor& test) {
  return each([&](Reporter& reporter) { return reporter.test_started(test); });
}

IoResult ReporterFan::test_timed_out(const TestDescriptor& test) {
  return each([&](Reporter& reporter) { return reporter.test_timed_out(test); });
}

IoResult ReporterFan::test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                                    std::optional<std::chrono::nanoseconds> exec_time,
                                    std::string_view output, const RunCounters& counters) {
  return each([&](Reporter& reporter) {
    return reporter.test_finished(test, outcome, exec_time, output, counters);
  });
}

IoResult ReporterFan::test_finished_taking_output(const TestDescriptor& test,
                                                  const TestOutcome& outcome,
                                                  std::optional<std::chrono::nanoseconds> exec_time,
                                                  ByteBuffer& output, const RunCounters& counters) {
  return each([&](Reporter& reporter) {
    // The buffer overload may empty `output`, so it must be called after the others have read
    // their views. With the primary gone, `output` stays whole for the caller.
    return &reporter == primary_
               ? reporter.test_finished(test, outcome, exec_time, output, counters)
               : reporter.test_finished(test, outcome, exec_time, output.view(), counters);
  });
}

IoResult ReporterFan::release_held() {
  return each([](Reporter& reporter) { return reporter.release_held(); });
}

Result<bool, IoError> ReporterFan::run_finished(const RunCounters& counters) {
  // The primary's flag is the run's; while it is fed it comes last.
  bool succeeded = counters.succeeded();
  IoResult done = each([&](Reporter& reporter) -> IoResult {
    auto finished = reporter.run_finished(counters);
    if (!finished) return Unexpected{finished.error()};
    // Each report overwrites the flag, so the last one fed decides; the counters' verdict stands
    // if none is left.
    succeeded = *finished;
    return {};
  });
  if (!done) return Unexpected{done.error()};
  return succeeded;
}

}  // namespace test_runner
