// ReporterFan: one Reporter that hands every operation of a run to several, each with its own
// output: the log file, the report files and, last, the report on standard output. The last
// one is the primary: it alone may take a test's captured output (the others see it first,
// untouched), the output the counters keep for result sections is what it leaves, and its
// run_finished gives the success flag. So a report with result sections (pretty, terse) can
// only be the last. An output error ends the run, as it would with one reporter: the report
// that failed gets nothing more, nor does the primary (the run's output ends there), while the
// others (the log file, the report files) go on, so that the run loop can complete them; the
// operation returns the first error. Holds no reporter of its own. Main thread only, like every
// Reporter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "test_runner/reporters/reporter.h"

namespace test_runner {

class ReporterFan final : public Reporter {
 public:
  // `reporters` is not empty; each must outlive the fan.
  explicit ReporterFan(std::vector<Reporter*> reporters)
      : reporters_(std::move(reporters)), primary_(reporters_.back()) {}

  // Whether an output error ended the run: the reports left are the ones before the primary that
  // have not failed.
  bool ended_by_error() const { return primary_ == nullptr; }

  IoResult discovery_started() override;
  IoResult test_discovered(const TestDescriptor& test, std::string_view kind_word) override;
  IoResult discovery_finished(const DiscoveryCounters& counters) override;

  IoResult run_started(std::size_t test_count, std::optional<std::uint64_t> seed) override;
  IoResult test_started(const TestDescriptor& test) override;
  IoResult test_timed_out(const TestDescriptor& test) override;
  IoResult test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                         std::optional<std::chrono::nanoseconds> exec_time, std::string_view output,
                         const RunCounters& counters) override;
  Result<bool, IoError> run_finished(const RunCounters& counters) override;
  IoResult release_held() override;

 protected:
  IoResult test_finished_taking_output(const TestDescriptor& test, const TestOutcome& outcome,
                                       std::optional<std::chrono::nanoseconds> exec_time,
                                       ByteBuffer& output, const RunCounters& counters) override;

 private:
  // Calls `operation` on each reporter in order; returns the first error.
  template <typename Operation>
  IoResult each(const Operation& operation);
  // After `failed` failed: neither it nor the primary gets anything more.
  void drop(const Reporter* failed);

  std::vector<Reporter*> reporters_;  // the reports still fed, in order
  Reporter* primary_;                 // null once an output error ended the run
};

}  // namespace test_runner
