// The pretty report format's Reporter: one line per test ("test {name} ... ok"), then the result
// sections and the summary; in a listing, one "{name}: test" line per test and a count line.
// Keeps no state between operations beyond its settings. Every operation ends with a flush, so a
// name prefix written before a test runs is visible while it runs. The run loop's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "test_runner/reporters/reporter.h"

namespace test_runner {

class PrettyReporter final : public Reporter {
 public:
  // `out` must outlive the reporter. When multi-threaded, each result line is written whole at
  // test_finished; otherwise its name prefix is written at test_started.
  PrettyReporter(ReportOutput& out, const ReporterSettings& settings)
      : out_(out), settings_(settings) {}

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

 private:
  // The result sections that come before the summary.
  IoResult write_sections(const RunCounters& counters);
  IoResult write_outcome(const TestDescriptor& test, const TestOutcome& outcome);
  IoResult write_time(const TestDescriptor& test, std::optional<std::chrono::nanoseconds> time);

  ReportOutput& out_;
  ReporterSettings settings_;
};

std::unique_ptr<Reporter> make_pretty_reporter(ReportOutput& out, const ReporterSettings& settings);

}  // namespace test_runner
