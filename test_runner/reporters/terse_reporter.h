// The terse report format's Reporter: one character per passed ("." ) or ignored ("i") test, 87
// to a line, each full line ended by a progress mark " {written}/{total}"; a failure on a line of
// its own; then the result sections, the summary and, for a run of one ignored test, its ignore
// reason. In a listing, only the "{name}: test" lines. Every operation ends with a flush. The
// run loop's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "test_runner/reporters/reporter.h"
#include "test_runner/terminal/report_output.h"

namespace test_runner {

class TerseReporter final : public Reporter {
 public:
  // `out` must outlive the reporter.
  TerseReporter(ReportOutput& out, const ReporterSettings& settings)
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
  IoResult write_character(std::string_view character, Colour colour);
  void write_progress();

  ReportOutput& out_;
  ReporterSettings settings_;
  std::size_t results_written_ = 0;
  std::size_t line_column_ = 0;  // result characters on the current line
  std::size_t expected_total_ = 0;
};

std::unique_ptr<Reporter> make_terse_reporter(ReportOutput& out, const ReporterSettings& settings);

}  // namespace test_runner
