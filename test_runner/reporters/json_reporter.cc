/*
 * Turns reporter calls into lines of JSON. Each operation fills a JsonLine field by field, and a
 * common write step closes the object and hands the text over as one line. Result lines share a
 * head and a tail with the captured output between them, so they can be built in two ways: wholly
 * in memory, or around an output buffer that is encoded in place. Both ways must keep the same
 * field order, and the second flushes pending text first because it writes straight to the sink.
 */
#include "test_runner/reporters/json_reporter.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "test_runner/terminal/report_output.h"
#include "test_runner/text/byte_buffer.h"
#include "test_runner/text/json_text.h"
#include "test_runner/text/seconds_text.h"

namespace test_runner {

namespace {

// One line: "{ ", the fields separated by ", ", then " }" and a line feed. A line may also be
// built in two parts around a value written elsewhere: the head, up to the value's key, and the
// rest, which continues after the value.
class JsonLine {
 public:
  JsonLine() = default;
  // The part of a line after a value written elsewhere: its first field follows a comma.
  static JsonLine continued() {
    // Drops the opening brace that a new line starts with. With one field "message" of value "x",
    // finishing yields `, "message": "x" }` and a line feed; with no fields it yields just the
    // closing brace, so the head's object is completed either way.
    JsonLine line;
    line.line_.clear();
    line.first_ = false;
    return line;
  }

  JsonLine& text(std::string_view key, std::string_view value) {
    append_key(key);
    append_json_string(line_, value);
    return *this;
  }
  // For captured bytes, which may be ill-formed UTF-8, whereas `text` takes names, messages and
  // other plain text.
  JsonLine& output(std::string_view key, std::string_view bytes) {
    append_key(key);
    append_json_output(line_, bytes);
    return *this;
  }
  JsonLine& number(std::string_view key, std::uint64_t value) {
    append_key(key);
    line_ += std::to_string(value);
    return *this;
  }
  JsonLine& flag(std::string_view key, bool value) {
    append_key(key);
    line_ += value ? "true" : "false";
    return *this;
  }
  JsonLine& seconds(std::string_view key, std::chrono::nanoseconds value) {
    append_key(key);
    line_ += seconds_text(value);
    return *this;
  }

  // The finished line, line feed included.
  std::string finish() && {
    // Moves the string out, which is why the call needs an rvalue: the line must not be used again
    // afterwards.
    line_ += " }\n";
    return std::move(line_);
  }

  // The line so far with the key of a value that follows, written elsewhere.
  std::string open_value(std::string_view key) && {
    // The text now ends in the key, a colon and a space, so the value can be joined on directly.
    append_key(key);
    return std::move(line_);
  }

 private:
  void append_key(std::string_view key) {
    // `first_` decides whether a separating comma comes before the key, so optional fields can be
    // left out without leaving a stray comma.
    line_ += first_ ? "\"" : ", \"";
    first_ = false;
    line_ += key;  // keys are fixed words that need no escaping
    line_ += "\": ";
  }

  std::string line_ = "{ ";
  bool first_ = true;
};

// The three failure kinds share the word "failed"; the tail of the result line tells them apart by
// a reason, a message or neither. A kind that the switch does not list would also read "failed".
std::string_view result_event(TestOutcome::Kind kind) {
  switch (kind) {
    case TestOutcome::Kind::Passed:
      return "ok";
    case TestOutcome::Kind::Ignored:
      return "ignored";
    case TestOutcome::Kind::Measured:
      return "measured";
    case TestOutcome::Kind::Failed:
    case TestOutcome::Kind::FailedWithMessage:
    case TestOutcome::Kind::TimeLimitExceeded:
      break;
  }
  return "failed";
}

// Holds `out` by reference, so the output must outlive the reporter. Operations differ in their
// fields alone; closing and writing the line is left to `write`, apart from the path that takes
// over an output buffer.
class JsonReporter final : public Reporter {
 public:
  JsonReporter(ReportOutput& out, bool show_output) : out_(out), show_output_(show_output) {}

  IoResult discovery_started() override {
    return write(JsonLine().text("type", "suite").text("event", "discovery"));
  }

  IoResult test_discovered(const TestDescriptor& test, std::string_view kind_word) override {
    return write(JsonLine()
                     .text("type", kind_word)
                     .text("event", "discovered")
                     .text("name", test.name)
                     .flag("ignore", test.ignore)
                     .text("ignore_message", test.ignore_message.value_or(""))
                     .text("source_path", test.source_path)
                     .number("start_line", test.start_line)
                     .number("start_col", test.start_col)
                     .number("end_line", test.end_line)
                     .number("end_col", test.end_col));
  }

  IoResult discovery_finished(const DiscoveryCounters& counters) override {
    return write(JsonLine()
                     .text("type", "suite")
                     .text("event", "completed")
                     .number("tests", counters.tests)
                     .number("benchmarks", counters.benchmarks)
                     .number("total", counters.tests + counters.benchmarks)
                     .number("ignored", counters.ignored));
  }

  IoResult run_started(std::size_t test_count, std::optional<std::uint64_t> seed) override {
    JsonLine line;
    line.text("type", "suite").text("event", "started").number("test_count", test_count);
    // The field depends on the seed being present, so a seed of 0 is written too.
    if (seed) line.number("shuffle_seed", *seed);
    return write(line);
  }

  IoResult test_started(const TestDescriptor& test) override {
    return write(JsonLine().text("type", "test").text("event", "started").text("name", test.name));
  }

  IoResult test_timed_out(const TestDescriptor& test) override {
    return write(JsonLine().text("type", "test").text("event", "timeout").text("name", test.name));
  }

  IoResult test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                         std::optional<std::chrono::nanoseconds> exec_time, std::string_view output,
                         const RunCounters&) override {
    // Head, output, tail: `test_finished_taking_output` builds the same sequence around its
    // buffer, so a change to the fields or their order has to be made for both.
    JsonLine line = result_head(test, outcome, exec_time);
    if (shows_output(outcome, output)) line.output("stdout", output);
    add_result_tail(line, test, outcome);
    return write(line);
  }

  Result<bool, IoError> run_finished(const RunCounters& counters) override {
    // Evaluated once, so the event word and the returned flag agree.
    const bool success = counters.succeeded();
    IoResult written = write(JsonLine()
                                 .text("type", "suite")
                                 .text("event", success ? "ok" : "failed")
                                 .number("passed", counters.passed)
                                 .number("failed", counters.failed)
                                 .number("ignored", counters.ignored)
                                 .number("measured", counters.measured)
                                 .number("filtered_out", counters.filtered_out)
                                 .seconds("exec_time", counters.suite_time));
    if (!written) return Unexpected{std::move(written).error()};
    return success;
  }

 private:
  // Takes an lvalue reference because the field methods return one, which lets a chained temporary
  // and a named line both be passed. The line is emptied by the call.
  IoResult write(JsonLine& line) { return out_.write_line(std::move(line).finish()); }

  // Writes the result line with the output encoded in the output's own buffer: a large output
  // costs no copy, and the line still reaches the sink in one write.
  IoResult test_finished_taking_output(const TestDescriptor& test, const TestOutcome& outcome,
                                       std::optional<std::chrono::nanoseconds> exec_time,
                                       ByteBuffer& output, const RunCounters& counters) override {
    // With nothing to show there is nothing to encode, so the ordinary path writes the line and
    // the caller's buffer keeps its content.
    if (!shows_output(outcome, output)) {
      return test_finished(test, outcome, exec_time, output.view(), counters);
    }
    const std::string head = result_head(test, outcome, exec_time).open_value("stdout");
    JsonLine rest = JsonLine::continued();
    add_result_tail(rest, test, outcome);
    // Afterwards the buffer holds the complete line: the head up to the "stdout" key, the encoded
    // output, and the tail with the closing brace and line feed. That is why both parts are
    // finished before this call.
    encode_json_output_in_place(output, head, std::move(rest).finish());
    // The line goes past `out_` to its sink, so text still pending there must go first or the
    // lines would change places. If the flush fails, the line is not written, and the buffer is
    // emptied all the same.
    IoResult written = out_.flush();
    if (written) written = out_.sink().write(output.view());
    output = ByteBuffer();  // the line, no longer the output: its memory goes back at once
    return written;
  }

  // Output of a passed test needs the setting; any other kind shows its output whenever there is
  // some.
  bool shows_output(const TestOutcome& outcome, std::string_view output) const {
    return !output.empty() && (outcome.kind != TestOutcome::Kind::Passed || show_output_);
  }

  // The fields of a result line before its output.
  static JsonLine result_head(const TestDescriptor& test, const TestOutcome& outcome,
                              std::optional<std::chrono::nanoseconds> exec_time) {
    JsonLine line;
    line.text("type", outcome.kind == TestOutcome::Kind::Measured ? "bench" : "test")
        .text("name", test.name)
        .text("event", result_event(outcome.kind));
    // Left out when no time was taken, rather than written as zero.
    if (exec_time) line.seconds("exec_time", *exec_time);
    return line;
  }

  // The fields of a result line after its output.
  static void add_result_tail(JsonLine& line, const TestDescriptor& test,
                              const TestOutcome& outcome) {
    using Kind = TestOutcome::Kind;
    // Adds at most one field, chosen by the kind. An ignored test has a message just when it
    // carries a reason, and a plain failure adds nothing because its event already says it.
    switch (outcome.kind) {
      case Kind::Ignored:
        if (test.ignore_message) line.text("message", *test.ignore_message);
        break;
      case Kind::TimeLimitExceeded:
        line.text("reason", "time limit exceeded");
        break;
      case Kind::FailedWithMessage:
        line.text("message", outcome.text);
        break;
      case Kind::Measured:
        line.text("summary", outcome.text);
        break;
      case Kind::Passed:
      case Kind::Failed:
        break;
    }
  }

  ReportOutput& out_;
  bool show_output_;
};

}  // namespace

std::unique_ptr<Reporter> make_json_reporter(ReportOutput& out, const ReporterSettings& settings) {
  // Of the settings, the reporter reads `show_output` alone.
  return std::make_unique<JsonReporter>(out, settings.show_output);
}

}  // namespace test_runner
