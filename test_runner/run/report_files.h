// The report files of a run (NAVO_REPORT_JUNIT, NAVO_REPORT_JSON): the JUnit document and the
// JSON event stream, each written to a file of its own beside the report on standard output.
// Created on the main thread when the run starts, before anything of it is written.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_runner/command_line/settings.h"
#include "test_runner/reporters/file_report.h"
#include "test_runner/reporters/reporter.h"
#include "test_runner/result.h"
#include "test_runner/run/log_file.h"

namespace test_runner {

// The log file of the run, when there is one, for the check that no report file is it.
struct OpenLogFile {
  const LogFile* file = nullptr;
  std::string path;
};

// Creates (or truncates) each file that `paths` names, 0666 before the umask, and returns their
// reports, the JUnit one first. A report file must be a file of its own: the same file as the
// other report file, the log file, standard output or standard error (two writers in one file)
// is refused, unless it is a character device such as /dev/null. Every file is opened and
// checked before any is emptied: a refusal leaves each file as it was and removes those this
// call created. Fails with the line to write after "error: ", naming the variable and the path.
// The caller empties the log file only after this call succeeded.
Result<std::vector<std::unique_ptr<FileReport>>, std::string> create_report_files(
    const ReportFileSettings& paths, const ReporterSettings& settings, const OpenLogFile& log);

}  // namespace test_runner
