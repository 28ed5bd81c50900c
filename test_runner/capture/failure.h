// Failures of a test: raised as TestFailure, caught only on the thread that runs the body.
// Raising writes the failure report first: into the thread's capture target, else to standard
// error, under one process-wide lock. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "test_runner/registry_types.h"

namespace test_runner {

// Not a std::exception: a broad catch in test code cannot swallow it.
class TestFailure {
 public:
  TestFailure(std::string message, SourceLocation where, std::string report,
              std::size_t capture_offset)
      : message_(std::move(message)),
        where_(where),
        report_(std::move(report)),
        capture_offset_(capture_offset) {}

  const std::string& message() const { return message_; }
  SourceLocation where() const { return where_; }
  // The failure report as written, and where it starts in the capture buffer it went to.
  const std::string& report() const { return report_; }
  std::size_t capture_offset() const { return capture_offset_; }

 private:
  std::string message_;
  SourceLocation where_;
  std::string report_;
  std::size_t capture_offset_;
};

// Whether failure reports carry a backtrace: none, the frames from the test body down to the
// failure (Short), or the whole stack (Full).
enum class BacktraceMode : std::uint8_t { Off, Short, Full };

// Sets the backtrace mode of every later failure report (Off until set). Any thread.
void set_backtrace_mode(BacktraceMode mode);

// The source location of a failure that the runner raises itself: the line of the calling
// statement (the defaults are the compilers' builtins for the place of the call), in column 1,
// its file named from the source tree's root ("test_runner/run/execution.cc").
SourceLocation runner_location(const char* file = __builtin_FILE(),
                               std::uint32_t line = __builtin_LINE());

// Makes a failure that cannot be caught end the process with its report and the failing
// thread's captured output, then abort (see the guard in failure.cc). Installed once, at
// start-up and again, harmlessly, by the run loop (for callers that skip the start-up); keeps the
// C++ library's handler for what is not a failure of a captured thread.
void install_uncatchable_failure_guard();

// Writes the failure report, then throws TestFailure.
[[noreturn]] void raise_failure(std::string message, SourceLocation where);

// The report's first part: "\nthread '{name}' ({tid}) panicked at
// {file}:{line}:{col}:\n{message}\n".
std::string failure_report_head(std::string_view thread_name, std::int64_t tid,
                                SourceLocation where, std::string_view message);

// The note of the first report of a process when backtraces are off.
inline constexpr std::string_view kBacktraceNote =
    "note: run with `NAVO_BACKTRACE=1` environment variable to display a backtrace\n";

// The name failure reports give the calling thread: the name set here, else "<unnamed>". Only
// the view is kept: the name must live as long as the thread may report (test names live in the
// registry for the whole process). Keeping no copy leaves a test thread nothing to allocate.
void set_thread_report_name(std::string_view name);

// Marks the calling thread's stack depth as the start of a test body: short backtraces end there.
void mark_body_start();
std::size_t body_stack_depth();
std::string_view thread_report_name();

}  // namespace test_runner
