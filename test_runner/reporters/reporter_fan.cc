/*
 * Repeats each reporter operation on a list of reporters, in list order, and stops at the first
 * error. Operations that yield just success or an error go through the each helper; two have loops
 * of their own, one because the last reporter is given the output in another form, the other
 * because it returns a flag.
 */
#include "test_runner/reporters/reporter_fan.h"

namespace test_runner {

// Can be defined here rather than in the header because it is private and its callers are all in
// this file.
template <typename Operation>
IoResult ReporterFan::each(const Operation& operation) {
  for (Reporter* reporter : reporters_) {
    if (IoResult done = operation(*reporter); !done) return done;
  }
  return {};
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

// With a read-only view no reporter can take the output, not even the last.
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
  // Needs a non-empty list. The loop compares pointers, so the primary must not also stand earlier
  // in the list, where it could take the output too soon.
  Reporter* const primary = reporters_.back();
  for (Reporter* reporter : reporters_) {
    // The argument type picks the overload: the buffer itself leads to
    // test_finished_taking_output, its view to the read-only test_finished.
    IoResult done =
        reporter == primary
            ? reporter->test_finished(test, outcome, exec_time, output, counters)
            : reporter->test_finished(test, outcome, exec_time, output.view(), counters);
    if (!done) return done;
  }
  return {};
}

IoResult ReporterFan::release_held() {
  return each([](Reporter& reporter) { return reporter.release_held(); });
}

Result<bool, IoError> ReporterFan::run_finished(const RunCounters& counters) {
  // The initial false is overwritten in the first pass, as the list is not empty.
  Result<bool, IoError> finished = false;
  for (Reporter* reporter : reporters_) {
    // Each flag replaces the one before, so the last reporter's remains.
    finished = reporter->run_finished(counters);
    if (!finished) return finished;
  }
  return finished;
}

}  // namespace test_runner
