// FileReport: a report written to a file of its own beside the one on standard output: the
// Reporter of a format over an output that writes straight to the file, never coloured. Each
// reporter operation reaches the file in the writes that format makes on standard output (a
// JSON line at a time; the JUnit document's declaration, then the rest at the end). An output
// error names the file. Owns the file's descriptor. Main thread only, like every Reporter.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "test_runner/command_line/options.h"
#include "test_runner/io_error.h"
#include "test_runner/output_sink.h"
#include "test_runner/platform/fd_output.h"
#include "test_runner/reporters/reporter.h"
#include "test_runner/terminal/report_output.h"

namespace test_runner {

class FileReport {
 public:
  // The report of `format` (JSON or JUnit) into `file`; `place` names the file in output errors,
  // e.g. "NAVO_REPORT_JSON file `r.json`".
  FileReport(ReportFormat format, UniqueFd file, std::string place,
             const ReporterSettings& settings);
  FileReport(const FileReport&) = delete;
  FileReport& operator=(const FileReport&) = delete;

  Reporter& reporter() { return *reporter_; }
  int fd() const { return sink_.fd(); }

 private:
  // Writes to the file; an error names it.
  class FileSink final : public OutputSink {
   public:
    FileSink(UniqueFd file, std::string place) : file_(std::move(file)), place_(std::move(place)) {}
    IoResult write(std::string_view bytes) override;
    int fd() const { return file_.get(); }

   private:
    UniqueFd file_;
    std::string place_;
  };

  FileSink sink_;
  ReportOutput out_;
  std::unique_ptr<Reporter> reporter_;
};

}  // namespace test_runner
