// The command line and the environment settings read with it: RunOptions and parse_options.
// Pure over its inputs (the argument list and an Environment snapshot); main thread only, since
// an invalid environment setting raises a failure there.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "test_runner/platform/environment.h"
#include "test_runner/registry_types.h"
#include "test_runner/result.h"

namespace test_runner {

enum class IgnoredMode : std::uint8_t { Skip, Include, Only };
enum class ReportFormat : std::uint8_t { Pretty, Terse, Json, Junit };
enum class ColorMode : std::uint8_t { Auto, Always, Never };

// A test is slow at or above `warn` and too slow at or above `critical`.
struct TimeThresholds {
  std::chrono::nanoseconds warn{0};
  std::chrono::nanoseconds critical{0};
};

// Present when --report-time or --ensure-time is given.
struct TimeReport {
  bool ensure_time = false;
  TimeThresholds unit{std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
  TimeThresholds integration{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
  TimeThresholds doc{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};

  // The thresholds of `kind`; Unknown always has 60 s and 120 s.
  TimeThresholds thresholds(TestKind kind) const;
};

// One shard of a run split over `total` runs: of the selected tests in name order, those whose
// position modulo `total` is `index`. Invariant: index < total.
struct TestShard {
  std::uint64_t total = 1;
  std::uint64_t index = 0;
};

struct RunOptions {
  bool list = false;
  std::vector<std::string> filters;
  bool exact = false;
  std::vector<std::string> skip;
  bool exclude_expected_failures = false;
  IgnoredMode ignored_mode = IgnoredMode::Skip;
  bool run_tests = true;
  bool run_benchmarks = false;
  bool force_in_process = false;
  bool fail_fast = false;
  bool no_capture = false;
  std::optional<std::uint64_t> test_threads;
  std::optional<std::string> log_file;
  ColorMode color = ColorMode::Auto;
  ReportFormat format = ReportFormat::Pretty;
  bool show_output = false;
  std::optional<TimeReport> time_report;
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;
  // Set by a test engine in the environment: the shard to run, and a filter a test must match
  // as well (a substring, or the whole name with `exact`).
  std::optional<TestShard> shard;
  std::optional<std::string> engine_filter;
};

// What a valid command line asks for: a run or listing with `options`, or the help `help_text`
// (to be written to standard output, then the process exits with status 0).
struct ParsedCommandLine {
  bool help = false;
  std::string help_text;
  RunOptions options;
  // --logfile was given: the caller writes "warning: `--logfile` is deprecated" (no line end)
  // to standard error before it goes on.
  bool logfile_warning = false;
};

// Parses `args` (argument 0, the program's path, first). A rejected command line gives an Error
// whose message follows "error: ". A bad shuffle-seed or time variable raises a failure on the
// calling thread (raise_failure), as the process's main thread must report it.
Result<ParsedCommandLine> parse_options(std::span<const std::string> args, const Environment& env);

}  // namespace test_runner
