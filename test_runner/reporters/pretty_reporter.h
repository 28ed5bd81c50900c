// The pretty report format's Reporter.
#pragma once

#include <memory>

#include "test_runner/reporters/reporter.h"

namespace test_runner {

std::unique_ptr<Reporter> make_pretty_reporter(ReportOutput& out, const ReporterSettings& settings);

}  // namespace test_runner
