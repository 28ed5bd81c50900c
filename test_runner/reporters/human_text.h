// The pieces of text that the pretty and terse reports share: durations in fixed decimals, the
// run-start line, the long-running warning, the result sections and the summary line. Each
// writer appends to a ReportOutput and leaves the flush to the calling reporter operation.
// Pure over their arguments; the run loop's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_runner/io_error.h"
#include "test_runner/outcome_types.h"
#include "test_runner/registry_types.h"
#include "test_runner/terminal/report_output.h"

namespace test_runner {

// `duration` in seconds with exactly `decimals` decimals (0 to 9), rounded to the nearest value,
// halves up: 501 ms with three decimals is "0.501". `duration` must not be negative.
std::string fixed_seconds(std::chrono::nanoseconds duration, int decimals);

// "test {name} ... ", with " - should panic", " - compile fail" or " - compile" before the dots
// for a test that is not ignored and has such a mode.
std::string name_prefix(const TestDescriptor& test);

// "\nrunning {count} test[s][ (shuffle seed: {seed})]\n".
void write_run_start(ReportOutput& out, std::size_t count, std::optional<std::uint64_t> seed);

// "test {name} has been running for over 60 seconds\n".
void write_timed_out(ReportOutput& out, const TestDescriptor& test);

// A result section titled `title`: the title line, the non-empty outputs (invalid UTF-8 replaced
// by U+FFFD) in list order, the title line again and every name in byte order. A large section
// reaches the sink in pieces as it is written; fails when one of them cannot be written.
IoResult write_section(ReportOutput& out, std::string_view title,
                       const std::vector<TestOutput>& tests);

// The summary: "\ntest result: ok|FAILED. ... filtered out; finished in {seconds}s\n\n", with the
// suite time in two decimals. Fails only when the result word cannot be coloured.
IoResult write_summary(ReportOutput& out, const RunCounters& counters);

// "{name}: {kind_word}\n", the line of one listed test.
void write_discovered(ReportOutput& out, const TestDescriptor& test, std::string_view kind_word);

}  // namespace test_runner
