// Listing mode (--list): reports the tests the command line selects instead of running them.
// Main thread.
#pragma once

#include "test_runner/command_line/options.h"
#include "test_runner/io_error.h"
#include "test_runner/registry_types.h"
#include "test_runner/terminal/report_output.h"

namespace test_runner {

// Lists the selected tests through the format's reporter (pretty for junit, never coloured) and
// the log file, if any. Returns the first output error.
IoResult list_selected_tests(const RunOptions& options, TestRegistry registry, ReportOutput& out);

}  // namespace test_runner
