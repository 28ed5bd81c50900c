// The json report format's Reporter: every operation of a run or a listing becomes one JSON
// object on one line, assembled in memory and handed to the output in one write, so text that
// tests print to the same descriptor can come between two lines but never inside one. It keeps
// no state beyond its output and the --show-output setting. Main thread only.
#pragma once

#include <memory>

#include "test_runner/reporters/reporter.h"

namespace test_runner {

std::unique_ptr<Reporter> make_json_reporter(ReportOutput& out, const ReporterSettings& settings);

}  // namespace test_runner
