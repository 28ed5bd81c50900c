// The report files of a run (NAVO_REPORT_JUNIT, NAVO_REPORT_JSON): the JUnit document and the
// JSON event stream, each written to a file of its own beside the report on standard output.
// Created on the main thread when the run starts, before anything of it is written.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_runner/command_line/settings.h"
#include "test_runner/platform/os_error.h"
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

// "{variable} is `{path}`, which cannot be created: {description} (os error {code})": the error
// line of a file that a setting names and the run cannot create.
std::string cannot_create_message(std::string_view variable, std::string_view path, OsError error);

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
