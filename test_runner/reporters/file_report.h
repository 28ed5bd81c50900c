// FileReport: a report written to a file of its own beside the one on standard output: the
// Reporter of a format over an output that writes to the file, never coloured. The file gets
// exactly the bytes the format writes on standard output. The start of the report is written at
// once; later lines are held back while the run is busy and handed to the file together when the
// run is about to wait for a test (release_held), when a held piece reaches 64 KiB and when the
// run ends: a reader following the file sees each line before the run waits, at one write per
// wait instead of one per line. An output error names the file. Owns the file's descriptor. Main
// thread only, like every Reporter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "test_runner/command_line/options.h"
#include "test_runner/io_error.h"
#include "test_runner/output_sink.h"
#include "test_runner/platform/fd_output.h"
#include "test_runner/reporters/reporter.h"
#include "test_runner/terminal/report_output.h"

namespace test_runner {

class FileReport final : public Reporter {
 public:
  // The report of `format` (JSON or JUnit) into `file`; `place` names the file in output errors,
  // e.g. "NAVO_REPORT_JSON file `r.json`".
  FileReport(ReportFormat format, UniqueFd file, std::string place,
             const ReporterSettings& settings);
  FileReport(const FileReport&) = delete;
  FileReport& operator=(const FileReport&) = delete;

  int fd() const { return sink_.fd(); }

  IoResult discovery_started() override { return reporter_->discovery_started(); }
  IoResult test_discovered(const TestDescriptor& test, std::string_view kind_word) override {
    return reporter_->test_discovered(test, kind_word);
  }
  IoResult discovery_finished(const DiscoveryCounters& counters) override {
    return reporter_->discovery_finished(counters);
  }
  // The start of the report goes to the file at once: a file that cannot be written stops the
  // run before any test starts.
  IoResult run_started(std::size_t test_count, std::optional<std::uint64_t> seed) override {
    if (IoResult started = reporter_->run_started(test_count, seed); !started) return started;
    return sink_.release();
  }
  IoResult test_started(const TestDescriptor& test) override {
    return reporter_->test_started(test);
  }
  IoResult test_timed_out(const TestDescriptor& test) override {
    return reporter_->test_timed_out(test);
  }
  IoResult test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                         std::optional<std::chrono::nanoseconds> exec_time, std::string_view output,
                         const RunCounters& counters) override {
    return reporter_->test_finished(test, outcome, exec_time, output, counters);
  }
  // The end of the report, and everything held back, is in the file when it returns.
  Result<bool, IoError> run_finished(const RunCounters& counters) override;
  IoResult release_held() override { return sink_.release(); }

 private:
  // Writes to the file, holding small writes back until release(); an error names the file.
  class FileSink final : public OutputSink {
   public:
    FileSink(UniqueFd file, std::string place) : file_(std::move(file)), place_(std::move(place)) {}
    IoResult write(std::string_view bytes) override;
    IoResult release();
    int fd() const { return file_.get(); }

   private:
    IoResult write_now(std::string_view bytes);

    UniqueFd file_;
    std::string place_;
    std::string held_;
  };

  FileSink sink_;
  ReportOutput out_;
  std::unique_ptr<Reporter> reporter_;
};

}  // namespace test_runner
