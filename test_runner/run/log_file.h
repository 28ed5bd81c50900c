// The result log that --logfile asks for: one line per result or per listed test, each written
// straight to the file, unbuffered. Owned by the run loop or listing loop on the main thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "test_runner/io_error.h"
#include "test_runner/platform/fd_output.h"
#include "test_runner/registry_types.h"
#include "test_runner/result.h"
#include "test_runner/run/outcome.h"

namespace test_runner {

class LogFile {
 public:
  // Creates or truncates `path` (0666 before the umask).
  static Result<LogFile, IoError> create(const std::string& path);

  // "{result} {name}[ <{seconds}s>]\n", e.g. "ignored: {reason} {name}\n".
  IoResult write_result(const TestDescriptor& test, const TestOutcome& outcome,
                        std::optional<std::chrono::nanoseconds> exec_time);
  // "{kind_word} {name}\n".
  IoResult write_listed(std::string_view kind_word, const TestDescriptor& test);

 private:
  explicit LogFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace test_runner
