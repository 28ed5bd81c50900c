/*
 * Builds a log line whole in memory and hands it to the file in one write_all call, newline
 * included, turning an OS error into an IoError for the caller. A log is opened either by create,
 * or by open_kept followed by empty once the run is sure to start; after that, lines land in call
 * order.
 */
#include "test_runner/run/log_file.h"

#include <string>

#include "test_runner/reporters/human_text.h"

namespace test_runner {

namespace {

// The word that opens a result's log line.
std::string result_word(const TestDescriptor& test, const TestOutcome& outcome) {
  using Kind = TestOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Passed:
      return "ok";
    case Kind::Failed:
      return "failed";
    case Kind::FailedWithMessage:
      return "failed: " + outcome.text;
    case Kind::Ignored:
      if (test.ignore_message) return "ignored: " + std::string(*test.ignore_message);
      return "ignored";
    case Kind::TimeLimitExceeded:
      return "failed (time limit exceeded)";
    case Kind::Measured:
      return outcome.text;
  }
  // Taken only when kind holds none of the values above.
  return {};
}

IoResult write_line(int fd, std::string_view line) {
  if (auto written = write_all(fd, line); !written) {
    return Unexpected{IoError::from_os(written.error())};
  }
  return {};
}

}  // namespace

Result<LogFile, IoError> LogFile::create(const std::string& path) {
  auto created = create_file(path);
  if (!created) return Unexpected{IoError::from_os(created.error())};
  return LogFile(KeptFile{std::move(*created), false});
}

Result<LogFile, IoError> LogFile::open_kept(const std::string& path) {
  auto opened = open_file_kept(path);
  if (!opened) return Unexpected{IoError::from_os(opened.error())};
  return LogFile(std::move(*opened));
}

// Belongs between open_kept and the first line written; any later it would discard lines already
// logged.
IoResult LogFile::empty() {
  if (auto emptied = empty_file(fd()); !emptied) {
    return Unexpected{IoError::from_os(emptied.error())};
  }
  return {};
}

// The caller passes the path again because the object keeps just the opened file.
void LogFile::remove_if_created(const std::string& path) const { remove_created_file(path, file_); }

IoResult LogFile::write_result(const TestDescriptor& test, const TestOutcome& outcome,
                               std::optional<std::chrono::nanoseconds> exec_time) {
  std::string line = result_word(test, outcome);
  line += ' ';
  line += test.name;
  // An untimed result has no time part: a passed test named a gives "ok a".
  if (exec_time) line += " <" + fixed_seconds(*exec_time, 3) + "s>";
  line += '\n';
  return write_line(fd(), line);
}

IoResult LogFile::write_listed(std::string_view kind_word, const TestDescriptor& test) {
  std::string line(kind_word);
  line += ' ';
  line += test.name;
  line += '\n';
  return write_line(fd(), line);
}

}  // namespace test_runner
