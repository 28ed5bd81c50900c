// The junit report format's Reporter: one XML document on one line. run_started writes the XML
// declaration; test_finished only collects each result (taking the captured output from the run
// loop rather than copying it, and keeping it only when the document will hold it);
// run_finished writes the rest of the document, with the results in the order the tests
// finished, and a final line feed. A document with large outputs reaches the sink in pieces of
// about 1 MiB, each output escaped a piece at a time, so the run never holds more than the
// captured bytes and a piece. It has no listing form: the discovery operations fail with a
// NotFound error. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "test_runner/reporters/reporter.h"

namespace test_runner {

std::unique_ptr<Reporter> make_junit_reporter(ReportOutput& out, const ReporterSettings& settings);

// The class name and the test name of a test case in the document.
struct JunitNames {
  std::string class_name;
  std::string test_name;
};

// The names by the test's kind: Integration and Unknown tests are class "integration" and
// "unknown" with the whole name; a Unit test's name splits at its last "::" (a name without one
// is class "unit"); a Doc test's name "file - item" splits at its first " - ", both parts trimmed
// of white space (a name without one is class "doc" with the whole name, trimmed).
JunitNames junit_names(const TestDescriptor& test);

}  // namespace test_runner
