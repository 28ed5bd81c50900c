/*
 * Compares the JSON reporter's lines with literal expected text, mostly one reporter call at a
 * time. Helpers turn a call into a function object, run it on a new reporter over a string sink,
 * and return the text with the number of writes. Table-driven tests pass their rows to a common
 * checker, which also joins the lines and gives them to a JSON parser. The remaining tests compare
 * the in-place path with the copying one and check how write errors come back.
 */
#include "test_runner/reporters/json_reporter.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "test_runner/output_sink.h"
#include "test_runner/terminal/report_output.h"
#include "tests/e2e/report_consumers.h"
#include "tests/support/sinks.h"

namespace test_runner {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing_support::FailingSink;
using testing_support::StringSink;
using Kind = TestOutcome::Kind;

// This text and the names below are repeated literally in the expected lines, so a change here
// needs the same change there.
constexpr std::string_view kReason = "requires exclusive access to a physical V410";
constexpr std::string_view kCompute = "generated_compute_exchange_graph_runs_end_to_end";
constexpr std::string_view kHost = "generated_host_exchange_graph_runs_end_to_end";
constexpr std::string_view kRemote = "generated_remote_tile_d2h_runs_end_to_end";

// Builds an ignored test with a reason and a fixed source position. Result lines show neither the
// position nor the ignore flag, so the same descriptor also serves for tests that pass or fail;
// cases that need other values change their own copy.
TestDescriptor suite_test(std::string_view name) {
  TestDescriptor test;
  test.name = name;
  test.ignore = true;
  test.ignore_message = kReason;
  test.source_path = "crates/navo-runtime/tests/hardware_e2e";
  test.start_line = 5;
  test.start_col = 4;
  test.end_line = 5;
  test.end_col = 52;
  test.kind = TestKind::Integration;
  return test;
}

using Call = std::function<IoResult(Reporter&)>;

// One reporter call on a fresh reporter: what it wrote, and in how many writes.
struct Written {
  std::string text;
  std::size_t writes = 0;
};
// The sink is local, so its text and write count are returned by value. A call that reports an
// error fails the check here but still returns what was written.
Written run_call(const Call& call, bool show_output = false) {
  StringSink sink;
  ReportOutput out(sink, nullptr, false);
  const auto reporter = make_json_reporter(out, ReporterSettings{.show_output = show_output});
  EXPECT_TRUE(call(*reporter));
  return {sink.text, sink.writes};
}

// Builds the call now and runs it later, so the closure captures by value; the name and the reason
// are views and must refer to text that outlives it, as the constants above do. The output is
// passed as a string, which takes the copying path.
Call finished(std::string_view name, TestOutcome outcome, std::optional<nanoseconds> time = {},
              std::string output = {}, std::optional<std::string_view> ignore_message = kReason) {
  return [=](Reporter& reporter) {
    TestDescriptor test = suite_test(name);
    test.ignore_message = ignore_message;
    return reporter.test_finished(test, outcome, time, output, RunCounters{});
  };
}

// Adapts the end of a run to the common call type: an error is passed on, and the success flag is
// checked here because the call's result has no room for it. A run counts as successful when its
// failed count is zero.
Call run_finished(RunCounters counters) {
  return [counters](Reporter& reporter) -> IoResult {
    auto success = reporter.run_finished(counters);
    if (!success) return Unexpected{success.error()};
    EXPECT_EQ(*success, counters.failed == 0);
    return {};
  };
}

struct Row {
  std::string_view what;
  Call call;
  std::string_view want;
  // Comes last with a default, so the rows that do not need the setting can leave it out.
  bool show_output = false;
};

// Checks each row's text exactly and then the joined lines as a stream, so a line that matches a
// mistyped expectation but is not valid JSON still fails. Expected lines are given without their
// line feed, which is added for the comparison.
void check_rows(const Row* begin, const Row* end) {
  std::string stream;
  for (const Row* row = begin; row != end; ++row) {
    SCOPED_TRACE(row->what);
    const Written written = run_call(row->call, row->show_output);
    EXPECT_EQ(written.text, std::string(row->want) + "\n");
    EXPECT_EQ(written.writes, 1U) << "a line is handed over in one write";
    // Collects what the reporter wrote, not what the row expected.
    stream += written.text;
  }
  const e2e::ConsumerResult parsed = e2e::parse_json_lines(stream);
  // The exact comparisons above have already run by now, so skipping leaves out the parser check
  // alone.
  if (!parsed.skip_reason.empty()) GTEST_SKIP() << parsed.skip_reason;
  EXPECT_TRUE(parsed.accepted) << parsed.output;
}

TEST(JsonReporter, WritesEveryLineType) {
  // Starts and ends with a line feed and has one inside; the expected line must show all three as
  // escapes, or the JSON object would be broken over several lines.
  const std::string failure_report =
      "\nthread 'generated_remote_tile_d2h_runs_end_to_end' (4242) panicked at "
      "crates/navo-runtime/tests/hardware_e2e:47:5:\n"
      "V410 remote D2H test runner failed with exit status: 1\n";
  RunCounters end;
  end.ignored = 4;
  // 412'700 ns is written as 0.0004127: the seconds keep their full precision and drop trailing
  // zeros, in contrast to the fixed decimals of the human formats.
  end.suite_time = nanoseconds(412'700);
  const Row rows[] = {
      {"run start", [](Reporter& r) { return r.run_started(4, std::nullopt); },
       R"({ "type": "suite", "event": "started", "test_count": 4 })"},
      {"run start, shuffled", [](Reporter& r) { return r.run_started(4, 1234567); },
       R"({ "type": "suite", "event": "started", "test_count": 4, "shuffle_seed": 1234567 })"},
      {"test start", [](Reporter& r) { return r.test_started(suite_test(kCompute)); },
       R"({ "type": "test", "event": "started", "name": "generated_compute_exchange_graph_runs_end_to_end" })"},
      {"long-running", [](Reporter& r) { return r.test_timed_out(suite_test(kCompute)); },
       R"({ "type": "test", "event": "timeout", "name": "generated_compute_exchange_graph_runs_end_to_end" })"},
      {"ignored", finished(kCompute, {Kind::Ignored}),
       R"({ "type": "test", "name": "generated_compute_exchange_graph_runs_end_to_end", "event": "ignored", "message": "requires exclusive access to a physical V410" })"},
      {"passed", finished(kHost, {Kind::Passed}),
       R"({ "type": "test", "name": "generated_host_exchange_graph_runs_end_to_end", "event": "ok" })"},
      {"passed, timed", finished(kHost, {Kind::Passed}, milliseconds(12'500)),
       R"({ "type": "test", "name": "generated_host_exchange_graph_runs_end_to_end", "event": "ok", "exec_time": 12.5 })"},
      {"failed, nothing captured", finished(kRemote, {Kind::Failed}),
       R"({ "type": "test", "name": "generated_remote_tile_d2h_runs_end_to_end", "event": "failed" })"},
      {"failed with a report", finished(kRemote, {Kind::Failed}, std::nullopt, failure_report),
       R"({ "type": "test", "name": "generated_remote_tile_d2h_runs_end_to_end", "event": "failed", "stdout": "\nthread 'generated_remote_tile_d2h_runs_end_to_end' (4242) panicked at crates/navo-runtime/tests/hardware_e2e:47:5:\nV410 remote D2H test runner failed with exit status: 1\n" })"},
      {"time limit", finished(kCompute, {Kind::TimeLimitExceeded}, milliseconds(1250)),
       R"({ "type": "test", "name": "generated_compute_exchange_graph_runs_end_to_end", "event": "failed", "exec_time": 1.25, "reason": "time limit exceeded" })"},
      {"run end", run_finished(end),
       R"({ "type": "suite", "event": "ok", "passed": 0, "failed": 0, "ignored": 4, "measured": 0, "filtered_out": 0, "exec_time": 0.0004127 })"},
      {"discovery start", [](Reporter& r) { return r.discovery_started(); },
       R"({ "type": "suite", "event": "discovery" })"},
      {"discovered", [](Reporter& r) { return r.test_discovered(suite_test(kCompute), "test"); },
       R"({ "type": "test", "event": "discovered", "name": "generated_compute_exchange_graph_runs_end_to_end", "ignore": true, "ignore_message": "requires exclusive access to a physical V410", "source_path": "crates/navo-runtime/tests/hardware_e2e", "start_line": 5, "start_col": 4, "end_line": 5, "end_col": 52 })"},
      {"discovery end",
       [](Reporter& r) {
         // Four tests, no benchmarks and four ignored: a total of 4 shows that ignored tests are
         // counted once.
         return r.discovery_finished(DiscoveryCounters{4, 0, 4});
       },
       R"({ "type": "suite", "event": "completed", "tests": 4, "benchmarks": 0, "total": 4, "ignored": 4 })"},
  };
  check_rows(std::begin(rows), std::end(rows));
}

TEST(JsonReporter, PresenceRulesOfOptionalFields) {
  // The counts that are set differ from one another, so a value under the wrong key would show.
  // The suite time of two whole seconds is written as 2, with no decimal point.
  RunCounters failed_run;
  failed_run.passed = 1;
  failed_run.failed = 2;
  failed_run.measured = 3;
  failed_run.filtered_out = 4;
  failed_run.suite_time = std::chrono::seconds(2);
  // The rows vary one condition at a time. The same passed test with output "out" appears with and
  // without the setting, and an empty output yields no "stdout" field even on request. A message
  // or a time limit reason has to come after the output. The decoding row mixes a tab, control
  // characters, valid UTF-8, the ill-formed byte 0xFF, a quote, a backslash and a slash, which
  // stays as it is.
  const Row rows[] = {
      {"passed output is shown only on request", finished(kHost, {Kind::Passed}, {}, "out"),
       R"({ "type": "test", "name": "generated_host_exchange_graph_runs_end_to_end", "event": "ok" })"},
      {"passed output on request", finished(kHost, {Kind::Passed}, {}, "out"),
       R"({ "type": "test", "name": "generated_host_exchange_graph_runs_end_to_end", "event": "ok", "stdout": "out" })",
       true},
      {"empty output is never shown", finished(kHost, {Kind::Passed}),
       R"({ "type": "test", "name": "generated_host_exchange_graph_runs_end_to_end", "event": "ok" })",
       true},
      {"ignored without a reason", finished(kHost, {Kind::Ignored}, {}, {}, std::nullopt),
       R"({ "type": "test", "name": "generated_host_exchange_graph_runs_end_to_end", "event": "ignored" })"},
      {"failed with a message, after the output",
       finished(kHost, {Kind::FailedWithMessage, "panicked after reporting success"},
                milliseconds(1), "x"),
       R"({ "type": "test", "name": "generated_host_exchange_graph_runs_end_to_end", "event": "failed", "exec_time": 0.001, "stdout": "x", "message": "panicked after reporting success" })"},
      {"time limit with output",
       finished(kHost, {Kind::TimeLimitExceeded}, milliseconds(1500), "o"),
       R"({ "type": "test", "name": "generated_host_exchange_graph_runs_end_to_end", "event": "failed", "exec_time": 1.5, "stdout": "o", "reason": "time limit exceeded" })"},
      {"failed output decoded and escaped",
       finished(kHost, {Kind::Failed}, {}, "a\tb\x1b[0m\x7f\xC3\xA9\xFF\"\\/"),
       "{ \"type\": \"test\", \"name\": \"generated_host_exchange_graph_runs_end_to_end\", "
       "\"event\": \"failed\", \"stdout\": \"a\\tb\\u001b[0m\\u007f\xC3\xA9\xEF\xBF\xBD\\\"\\\\/\" "
       "}"},
      {"discovered, selected from the ignored",
       [](Reporter& r) {
         TestDescriptor test = suite_test(kHost);
         test.ignore = false;
         // Without a reason the discovery line still has its "ignore_message" field, with an empty
         // value.
         test.ignore_message.reset();
         test.start_line = 14;
         test.end_line = 14;
         test.end_col = 49;
         // The kind word given to the call becomes the "type" field; the descriptor's own kind,
         // left at integration, does not show.
         return r.test_discovered(test, "benchmark");
       },
       R"({ "type": "benchmark", "event": "discovered", "name": "generated_host_exchange_graph_runs_end_to_end", "ignore": false, "ignore_message": "", "source_path": "crates/navo-runtime/tests/hardware_e2e", "start_line": 14, "start_col": 4, "end_line": 14, "end_col": 49 })"},
      {"run end with failures", run_finished(failed_run),
       R"({ "type": "suite", "event": "failed", "passed": 1, "failed": 2, "ignored": 0, "measured": 3, "filtered_out": 4, "exec_time": 2 })"},
  };
  check_rows(std::begin(rows), std::end(rows));
}

// The run loop hands over its buffer, which the reporter encodes in place: the line is the same
// as from a copy, still one write, and the buffer's memory is given back.
TEST(JsonReporter, LineFromTheHandedOverOutputIsTheSame) {
  // Plain text, a mix of control, ill-formed and quoted characters, and 100'000 ill-formed bytes.
  // Each of the latter becomes three bytes, so the last line needs about 300'000 bytes and the
  // encoding cannot fit into the space the output took.
  const std::string outputs[] = {"hello\n", "\x1b[31m\xFF\"red\"\r\n", std::string(100000, '\xFF')};
  // The failure with a message has a field after the output, as does the ignored test with its
  // reason, so the part that follows the encoded value is compared too.
  const TestOutcome outcomes[] = {{Kind::Failed},
                                  {Kind::FailedWithMessage, "panicked after reporting success"},
                                  {Kind::Passed},
                                  {Kind::Ignored}};
  for (const std::string& output : outputs) {
    for (const TestOutcome& outcome : outcomes) {
      SCOPED_TRACE(testing::Message()
                   << static_cast<int>(outcome.kind) << " " << output.substr(0, 20));
      // The reference line, made from a copy of the output. The setting is on in both runs so that
      // the passed test shows its output as well.
      const Written copied = run_call(finished(kHost, outcome, milliseconds(5), output), true);
      // Made anew for each combination, since the call may use it up.
      ByteBuffer buffer(output);
      const Written taken = run_call(
          [&](Reporter& reporter) {
            // Hands over the buffer itself, so the reporter can encode into it and empty it.
            return reporter.test_finished(suite_test(kHost), outcome, milliseconds(5), buffer,
                                          RunCounters{});
          },
          true);
      EXPECT_EQ(taken.text, copied.text);
      EXPECT_EQ(taken.writes, 1U);
      if (outcome.kind != Kind::Ignored) {
        EXPECT_TRUE(buffer.empty());
      }
    }
  }
}

TEST(JsonReporter, NamesAreEscaped) {
  const Row rows[] = {
      {"test start",
       [](Reporter& r) {
         // Holds quotes, a tab and a final backslash. Unescaped, that backslash would swallow the
         // closing quote of the JSON string. The expected text is a raw literal, so its
         // backslashes are the ones the reporter has to write.
         TestDescriptor test = suite_test("a \"quoted\"\tname\\");
         return r.test_started(test);
       },
       R"({ "type": "test", "event": "started", "name": "a \"quoted\"\tname\\" })"},
  };
  check_rows(std::begin(rows), std::end(rows));
}

TEST(JsonReporter, ReturnsTheWriteError) {
  // Accepts ten bytes, which is exactly the start of the line up to the space after the first
  // key's colon, as the check of the sink's text shows.
  FailingSink sink(10);
  ReportOutput out(sink, nullptr, false);
  const auto reporter = make_json_reporter(out, ReporterSettings{});
  const IoResult started = reporter->run_started(4, std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().os_code, EPIPE);
  EXPECT_EQ(sink.text, R"({ "type": )");
  // The same reporter is used again after the failure: the end of the run must return the error
  // and not a success flag.
  const auto end = reporter->run_finished(RunCounters{});
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().os_code, EPIPE);
}

}  // namespace
}  // namespace test_runner
