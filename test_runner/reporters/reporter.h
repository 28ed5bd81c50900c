// Reporter: the event sink of one report format. The run loop and the listing loop call it from
// the main thread only, one operation at a time. Every operation returns the first output error;
// the caller then ends the run or listing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "test_runner/command_line/options.h"
#include "test_runner/io_error.h"
#include "test_runner/outcome_types.h"
#include "test_runner/registry_types.h"
#include "test_runner/result.h"
#include "test_runner/text/byte_buffer.h"

namespace test_runner {

class ReportOutput;

class Reporter {
 public:
  virtual ~Reporter() = default;

  virtual IoResult discovery_started() = 0;
  virtual IoResult test_discovered(const TestDescriptor& test, std::string_view kind_word) = 0;
  virtual IoResult discovery_finished(const DiscoveryCounters& counters) = 0;

  virtual IoResult run_started(std::size_t test_count, std::optional<std::uint64_t> seed) = 0;
  virtual IoResult test_started(const TestDescriptor& test) = 0;
  virtual IoResult test_timed_out(const TestDescriptor& test) = 0;
  // `counters` do not yet include this result.
  virtual IoResult test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                                 std::optional<std::chrono::nanoseconds> exec_time,
                                 std::string_view output, const RunCounters& counters) = 0;
  // The same, for a caller that gives up the captured output: the reporter may take the buffer
  // (a report that keeps the output till the end, or writes it, then needs no copy of its
  // own), so `output` may be left empty or changed. The run loop calls this one, and keeps no
  // output for the result sections of a report that took it.
  IoResult test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                         std::optional<std::chrono::nanoseconds> exec_time, ByteBuffer& output,
                         const RunCounters& counters) {
    return test_finished_taking_output(test, outcome, exec_time, output, counters);
  }
  // Writes the end of the report; returns true exactly when counters.failed is 0.
  virtual Result<bool, IoError> run_finished(const RunCounters& counters) = 0;

  // Hands what the report holds back to its output: the run loop calls it before it waits for a
  // test, and once more when the run ends early. Only a report file holds anything back.
  virtual IoResult release_held() { return {}; }

 protected:
  // What test_finished does with an output it may take; by default it leaves it.
  virtual IoResult test_finished_taking_output(const TestDescriptor& test,
                                               const TestOutcome& outcome,
                                               std::optional<std::chrono::nanoseconds> exec_time,
                                               ByteBuffer& output, const RunCounters& counters) {
    return test_finished(test, outcome, exec_time, output.view(), counters);
  }
};

// Fixed when a reporter is created.
struct ReporterSettings {
  bool colour = false;                    // pretty and terse only
  bool multi_threaded = false;            // pretty and terse only
  std::size_t bench_name_width = 0;       // pretty and terse only
  std::optional<TimeReport> time_report;  // pretty only; absent in listing mode
  bool show_output = false;
};

// The reporter of `format`, writing through `out`, which must outlive it. A listing with the
// JUnit format gets the pretty reporter.
std::unique_ptr<Reporter> make_reporter(ReportFormat format, ReportOutput& out,
                                        const ReporterSettings& settings);

}  // namespace test_runner
