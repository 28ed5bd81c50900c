// The result log that --logfile asks for: one line per result or per listed test, each written
// straight to the file, unbuffered. In a run it is one more Reporter beside the report (its lines
// come before the report's of the same result); the listing loop writes its lines itself. Owned
// by the run loop or listing loop on the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "test_runner/io_error.h"
#include "test_runner/outcome_types.h"
#include "test_runner/platform/fd_output.h"
#include "test_runner/registry_types.h"
#include "test_runner/reporters/reporter.h"
#include "test_runner/result.h"

namespace test_runner {

class LogFile final : public Reporter {
 public:
  // Creates or truncates `path` (0666 before the umask).
  static Result<LogFile, IoError> create(const std::string& path);
  // Opens `path` as create does, but keeps what it holds until empty(): for a run that checks
  // its other outputs first. Fails as create does.
  static Result<LogFile, IoError> open_kept(const std::string& path);
  // Empties a file that open_kept opened. Fails with the error of the truncation.
  IoResult empty();
  // Removes `path` again when open_kept created it (the run was refused after all).
  void remove_if_created(const std::string& path) const;

  int fd() const { return file_.fd.get(); }

  // "{result} {name}[ <{seconds}s>]\n", e.g. "ignored: {reason} {name}\n".
  IoResult write_result(const TestDescriptor& test, const TestOutcome& outcome,
                        std::optional<std::chrono::nanoseconds> exec_time);
  // "{kind_word} {name}\n".
  IoResult write_listed(std::string_view kind_word, const TestDescriptor& test);

  // As a Reporter: a line per result (write_result) or per discovered test (write_listed);
  // nothing else. Its run_finished writes nothing.
  IoResult discovery_started() override { return {}; }
  IoResult test_discovered(const TestDescriptor& test, std::string_view kind_word) override {
    return write_listed(kind_word, test);
  }
  IoResult discovery_finished(const DiscoveryCounters&) override { return {}; }
  IoResult run_started(std::size_t, std::optional<std::uint64_t>) override { return {}; }
  IoResult test_started(const TestDescriptor&) override { return {}; }
  IoResult test_timed_out(const TestDescriptor&) override { return {}; }
  IoResult test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                         std::optional<std::chrono::nanoseconds> exec_time, std::string_view,
                         const RunCounters&) override {
    return write_result(test, outcome, exec_time);
  }
  Result<bool, IoError> run_finished(const RunCounters& counters) override {
    return counters.succeeded();
  }

 private:
  explicit LogFile(KeptFile file) : file_(std::move(file)) {}
  KeptFile file_;
};

}  // namespace test_runner
