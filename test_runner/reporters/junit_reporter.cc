#include "test_runner/reporters/junit_reporter.h"

namespace test_runner {

// Not written yet.
std::unique_ptr<Reporter> make_junit_reporter(ReportOutput&, const ReporterSettings&) {
  return nullptr;
}

}  // namespace test_runner
