/*
 * Maps a report format to the function that makes its reporter, passing the output and settings on
 * unchanged.
 */
#include "test_runner/reporters/reporter.h"

#include "test_runner/reporters/json_reporter.h"
#include "test_runner/reporters/junit_reporter.h"
#include "test_runner/reporters/pretty_reporter.h"
#include "test_runner/reporters/terse_reporter.h"

namespace test_runner {

std::unique_ptr<Reporter> make_reporter(ReportFormat format, ReportOutput& out,
                                        const ReporterSettings& settings) {
  switch (format) {
    case ReportFormat::Pretty:
      return make_pretty_reporter(out, settings);
    case ReportFormat::Terse:
      return make_terse_reporter(out, settings);
    case ReportFormat::Json:
      return make_json_reporter(out, settings);
    case ReportFormat::Junit:
      return make_junit_reporter(out, settings);
  }
  // Reached only by a value outside the enumerators. Having no default label lets the compiler
  // warn about a format without a case.
  return nullptr;
}

}  // namespace test_runner
