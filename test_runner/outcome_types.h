// The values the run loop hands the reporters: the judgement of one test, what a test's thread
// hands back, and the tallies of a run and of a listing. Plain values; RunCounters are owned and
// updated by the run loop on the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_runner/registry_types.h"
#include "test_runner/text/byte_buffer.h"

namespace test_runner {

struct TestOutcome {
  enum class Kind : std::uint8_t {
    Passed,
    Failed,
    FailedWithMessage,
    Ignored,
    Measured,
    TimeLimitExceeded
  };
  Kind kind = Kind::Passed;
  std::string text;  // FailedWithMessage: the explanation; Measured: the benchmark summary

  bool is_failure() const {
    return kind == Kind::Failed || kind == Kind::FailedWithMessage ||
           kind == Kind::TimeLimitExceeded;
  }
};

struct FinishedTest {
  TestDescriptor descriptor;
  TestOutcome outcome;
  std::optional<std::chrono::nanoseconds> exec_time;  // only when timing is on and it ran
  ByteBuffer output;                                  // the captured bytes
};

// A descriptor and the captured output kept for a result section.
using TestOutput = std::pair<TestDescriptor, ByteBuffer>;

struct RunCounters {
  std::size_t total = 0;
  std::size_t filtered_out = 0;
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t measured = 0;
  std::vector<TestOutput> successes;
  std::vector<TestOutput> failures;
  std::vector<TestOutput> time_limit_failures;
  std::vector<TestOutput> ignored_tests;
  std::chrono::nanoseconds suite_time{0};
  bool show_output = false;
  bool cancelled = false;  // a signal or an output error ended the run before its last test

  // The run's success flag: nothing failed and the run was not cancelled.
  bool succeeded() const { return failed == 0 && !cancelled; }

  // Counts `test` and files it under its outcome's list (its output moved in).
  void record(FinishedTest test);
};

struct DiscoveryCounters {
  std::size_t tests = 0;
  std::size_t benchmarks = 0;
  std::size_t ignored = 0;
};

}  // namespace test_runner
