// Run mode: executes the selected tests, each on a thread of its own named after it, at most T
// at once, judges every outcome, drives the Reporter and keeps the RunCounters. The run loop and
// every Reporter call stay on the calling (main) thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "test_runner/command_line/options.h"
#include "test_runner/io_error.h"
#include "test_runner/outcome_types.h"
#include "test_runner/platform/environment.h"
#include "test_runner/registry_types.h"
#include "test_runner/reporters/reporter.h"
#include "test_runner/result.h"
#include "test_runner/run/log_file.h"
#include "test_runner/run/test_launcher.h"
#include "test_runner/terminal/report_output.h"

namespace test_runner {

// The effective thread count: --test-threads, else NAVO_TEST_THREADS (an invalid value raises
// a failure on the calling thread), else the processors available to the process, else 1.
// The processors available are the affinity set lowered to the control group's quota.
std::size_t effective_thread_count(const RunOptions& options, const Environment& env);
// The thread count given by --test-threads or NAVO_TEST_THREADS (checked as above), if any.
std::optional<std::size_t> given_thread_count(const RunOptions& options, const Environment& env);

// Runs `tests` (already selected and in start order) through `reporter`, recording results in
// `counters` (whose total and filtered_out are set). Returns the first output error. Tests still
// running when it returns early (fail-fast, output error) are abandoned: their threads keep
// nothing of `options` or `settings`, but the tests' bodies and texts must live for the whole
// process, as a registry's do.
IoResult run_tests(const std::vector<TestCase>& tests, const RunOptions& options,
                   const RunLoopSettings& settings, Reporter& reporter, RunCounters& counters);

// Run mode as a whole: the reports (on standard output through `out`, the log file, the report
// files), selection, seed, the loop, the summary. Returns the success flag, or the line to write
// after "error: " when the run stopped early: the first output error ("io error when listing
// tests: ..."), or a report file that cannot be had.
Result<bool, std::string> execute_tests(const RunOptions& options, TestRegistry registry,
                                        ReportOutput& out, const Environment& env);

}  // namespace test_runner
