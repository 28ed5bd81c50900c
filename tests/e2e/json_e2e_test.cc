// The JSON event stream of the built executable: whole outputs against golden lines, with
// execution times and thread ids masked, and every line read by python3's json module.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/report_consumers.h"
#include "tests/e2e/run_exe.h"

namespace {

// Runs three builds of the suite with the JSON format selected and checks the event stream both as
// exact text and as JSON. run_json makes the call, mask_variable replaces what varies between
// runs, and the small builders write single event lines that the tests join in the order the run
// must produce them. expect_parses then gives the unmasked stream to a real parser. The last two
// tests go further: one decodes a failure message back to its original text, the other separates
// lines printed by the runners from the events around them.
constexpr std::string_view kCompute = "generated_compute_exchange_graph_runs_end_to_end";
constexpr std::string_view kHost = "generated_host_exchange_graph_runs_end_to_end";
constexpr std::string_view kMultiEpoch = "generated_multi_epoch_host_exchange_runs_end_to_end";
constexpr std::string_view kRemote = "generated_remote_tile_d2h_runs_end_to_end";
// The backtrace note without its line feed, which the format writes in its own way.
const std::string kNote = e2e::kBacktraceNote.substr(0, e2e::kBacktraceNote.size() - 1);

// Runs `executable` (in the build directory) with the JSON format admitted and selected.
e2e::ExeResult run_json(std::string_view executable, const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}) {
  e2e::ExeOptions options{.args = {"-Z", "unstable-options", "--format", "json"},
                          .env = e2e::base_env()};
  // The caller's arguments follow the fixed format options, so a test passes just what is special
  // to it, such as a name filter or --list.
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env.emplace_back("NAVO_BOOTSTRAP=");
  options.env.insert(options.env.end(), env.begin(), env.end());
  return e2e::run_exe(e2e::build_path(executable), options);
}

// Every line of `stream` is a JSON object to a real parser.
void expect_parses(const std::string& stream) {
  const e2e::ConsumerResult parsed = e2e::parse_json_lines(stream);
  // GTEST_SKIP returns from this helper alone: the calling test goes on, later rows included, and
  // is reported as skipped unless something fails. The byte comparisons therefore still count when
  // the parser cannot be used.
  if (!parsed.skip_reason.empty()) GTEST_SKIP() << parsed.skip_reason;
  EXPECT_TRUE(parsed.accepted) << parsed.output;
}

// Nothing is escaped here, so the text must be free of quotes, backslashes and control characters,
// as the test names are.
std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The comparison is byte for byte, so the order of keys matters: a started event has "event"
// before "name", a result has "name" before "event".
std::string started(std::string_view name) {
  return R"({ "type": "test", "event": "started", "name": )" + quoted(name) + " }\n";
}
std::string ignored(std::string_view name) {
  return R"({ "type": "test", "name": )" + quoted(name) +
         R"(, "event": "ignored", "message": "requires exclusive access to a physical V410" })"
         "\n";
}
// The extra fields are placed right behind the event and must bring their own leading comma:
// passing , "exec_time": {T} gives "event": "ok", "exec_time": {T} }.
std::string passed(std::string_view name, std::string_view fields = "") {
  return R"({ "type": "test", "name": )" + quoted(name) + R"(, "event": "ok")" +
         std::string(fields) + " }\n";
}
// A name starts at column 4 and stays on one line, so end_col is 4 plus its length: the compute
// case has 48 characters and ends at 52, the host case has 45 and ends at 49. Renaming a case
// changes this number as well.
std::string discovered(std::string_view name, bool ignore, int line, int end_col) {
  const std::string position = std::to_string(line);
  return R"({ "type": "test", "event": "discovered", "name": )" + quoted(name) + R"(, "ignore": )" +
         (ignore ? "true" : "false") +
         R"(, "ignore_message": "requires exclusive access to a physical V410", "source_path": "crates/navo-runtime/tests/hardware_e2e", "start_line": )" +
         position + R"(, "start_col": 4, "end_line": )" + position + R"(, "end_col": )" +
         std::to_string(end_col) + " }\n";
}
// The failure report a failing test captures; the first one of the process has the note line.
std::string report(std::string_view name, std::string_view location, std::string_view message,
                   bool first) {
  // The text has real line feeds, so it is compared with a decoded "stdout" field, not with the
  // raw line, where they are escaped. The location is line and column, as in 46:10.
  std::string text = "\nthread '" + std::string(name) + "' ({TID}) panicked at " +
                     "crates/navo-runtime/tests/hardware_e2e:" + std::string(location) + ":\n" +
                     std::string(message) + "\n";
  if (first) text += std::string(kNote) + "\n";
  return text;
}

TEST(JsonStream, DefaultRunOnOneThreadIsTenLines) {
  const e2e::ExeResult result = run_json("hardware_e2e_stand_in", {"--test-threads", "1"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Ten lines are the suite's start, a started and an ignored event for each of four cases, and
  // the suite's end: 1 + 4 * 2 + 1. The literal ends with a line feed, so the last line must be
  // terminated too.
  EXPECT_EQ(e2e::mask_variable(result.out),
            R"({ "type": "suite", "event": "started", "test_count": 4 }
{ "type": "test", "event": "started", "name": "generated_compute_exchange_graph_runs_end_to_end" }
{ "type": "test", "name": "generated_compute_exchange_graph_runs_end_to_end", "event": "ignored", "message": "requires exclusive access to a physical V410" }
{ "type": "test", "event": "started", "name": "generated_host_exchange_graph_runs_end_to_end" }
{ "type": "test", "name": "generated_host_exchange_graph_runs_end_to_end", "event": "ignored", "message": "requires exclusive access to a physical V410" }
{ "type": "test", "event": "started", "name": "generated_multi_epoch_host_exchange_runs_end_to_end" }
{ "type": "test", "name": "generated_multi_epoch_host_exchange_runs_end_to_end", "event": "ignored", "message": "requires exclusive access to a physical V410" }
{ "type": "test", "event": "started", "name": "generated_remote_tile_d2h_runs_end_to_end" }
{ "type": "test", "name": "generated_remote_tile_d2h_runs_end_to_end", "event": "ignored", "message": "requires exclusive access to a physical V410" }
{ "type": "suite", "event": "ok", "passed": 0, "failed": 0, "ignored": 4, "measured": 0, "filtered_out": 0, "exec_time": {T} }
)");
  EXPECT_EQ(result.err, "");
  // The parser gets the unmasked output, because {T} in the place of a number is not valid JSON.
  expect_parses(result.out);
}

TEST(JsonStream, LinesFollowTheRunOrder) {
  const std::string start = R"({ "type": "suite", "event": "started", "test_count": 4 })"
                            "\n";
  const std::string end =
      R"({ "type": "suite", "event": "ok", "passed": 0, "failed": 0, "ignored": 4, "measured": 0, "filtered_out": 0, "exec_time": {T} })"
      "\n";
  struct Row {
    std::vector<std::string> args;
    std::string want;
  };
  // The thread count limits how many tests are open at once. With 4, all four start before the
  // first result. With 2, compute and host start, and the result of compute makes room for
  // multi-epoch, that of host for remote. With 1, each result directly follows its start; seed 1
  // puts host before compute and is repeated in the opening line. A filter that matches nothing
  // still gives both suite lines, with 4 filtered out and exit status 0.
  const Row rows[] = {
      {{"--test-threads", "4"},
       start + started(kCompute) + started(kHost) + started(kMultiEpoch) + started(kRemote) +
           ignored(kCompute) + ignored(kHost) + ignored(kMultiEpoch) + ignored(kRemote) + end},
      {{"--test-threads", "2"},
       start + started(kCompute) + started(kHost) + ignored(kCompute) + started(kMultiEpoch) +
           ignored(kHost) + started(kRemote) + ignored(kMultiEpoch) + ignored(kRemote) + end},
      {{"--test-threads", "1", "--shuffle-seed", "1"},
       R"({ "type": "suite", "event": "started", "test_count": 4, "shuffle_seed": 1 })"
       "\n" +
           started(kHost) + ignored(kHost) + started(kCompute) + ignored(kCompute) +
           started(kMultiEpoch) + ignored(kMultiEpoch) + started(kRemote) + ignored(kRemote) + end},
      {{"no_test_has_this_name"},
       R"({ "type": "suite", "event": "started", "test_count": 0 }
{ "type": "suite", "event": "ok", "passed": 0, "failed": 0, "ignored": 0, "measured": 0, "filtered_out": 4, "exec_time": {T} }
)"},
  };
  for (const Row& row : rows) {
    // The last argument labels the row, so each row needs at least one: back() on an empty vector
    // is undefined.
    SCOPED_TRACE(row.args.back());
    const e2e::ExeResult result = run_json("hardware_e2e_stand_in", row.args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(e2e::mask_variable(result.out), row.want);
    expect_parses(result.out);
  }
}

TEST(JsonStream, Listing) {
  const std::string start = R"({ "type": "suite", "event": "discovery" })"
                            "\n";
  struct Row {
    std::vector<std::string> args;
    std::string want;
  };
  // "ignore" tells whether this call would skip the case, so --include-ignored and --ignored both
  // turn it to false and the closing count to 0, while the message and position stay. The filter
  // host_exchange matches two names, the host and the multi-epoch case. A listing without matches
  // keeps its first and last line.
  const Row rows[] = {
      {{"--list"},
       start + discovered(kCompute, true, 5, 52) + discovered(kHost, true, 14, 49) +
           discovered(kMultiEpoch, true, 26, 55) + discovered(kRemote, true, 40, 45) +
           R"({ "type": "suite", "event": "completed", "tests": 4, "benchmarks": 0, "total": 4, "ignored": 4 })"
           "\n"},
      {{"--list", "--include-ignored"},
       start + discovered(kCompute, false, 5, 52) + discovered(kHost, false, 14, 49) +
           discovered(kMultiEpoch, false, 26, 55) + discovered(kRemote, false, 40, 45) +
           R"({ "type": "suite", "event": "completed", "tests": 4, "benchmarks": 0, "total": 4, "ignored": 0 })"
           "\n"},
      {{"--list", "--ignored", "host_exchange"},
       start + discovered(kHost, false, 14, 49) + discovered(kMultiEpoch, false, 26, 55) +
           R"({ "type": "suite", "event": "completed", "tests": 2, "benchmarks": 0, "total": 2, "ignored": 0 })"
           "\n"},
      {{"--list", "nothing"},
       start +
           R"({ "type": "suite", "event": "completed", "tests": 0, "benchmarks": 0, "total": 0, "ignored": 0 })"
           "\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.back());
    const e2e::ExeResult result = run_json("hardware_e2e_stand_in", row.args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // A listing holds no times or thread ids, so it is compared without masking.
    EXPECT_EQ(result.out, row.want);
    expect_parses(result.out);
  }
}

// Runs of the four cases over the fake runner, one thread, so the lines come in registry order.
TEST(JsonStream, ResultLinesOfRunTests) {
  const std::string end_passed =
      R"({ "type": "suite", "event": "ok", "passed": 4, "failed": 0, "ignored": 0, "measured": 0, "filtered_out": 0, "exec_time": {T} })"
      "\n";
  // With one thread a test's result directly follows its start, so the two can be joined as a
  // pair.
  auto run = [](std::string_view name, std::string_view result) {
    return started(name) + std::string(result);
  };
  struct Row {
    std::string_view what;
    std::vector<std::string> args;
    // A setting with a case's suffix, such as FAKE_RUNNER_EXIT_COMPUTE, fails that case alone,
    // which is how the first row gets two failures beside two passes.
    std::vector<std::string> env;
    // 101 is expected when a test fails, 0 otherwise.
    int exit_code;
    std::string want;
  };
  // The first row shows that a failure does not stop the run, and that the backtrace note appears
  // once per process. With capture off a failed event has no "stdout" field. --report-time adds
  // "exec_time" to the test events, while --show-output adds nothing for tests that captured
  // nothing. In the last row the runner sleeps 20 ms against a limit of 1 ms, so a case whose
  // runner reports no failure still fails, with a "reason" in place of captured text.
  const Row rows[] = {
      {"two failures, the second report without the note",
       {},
       {"FAKE_RUNNER_EXIT_COMPUTE=1", "FAKE_RUNNER_EXIT_REMOTE_D2H=1"},
       101,
       R"({ "type": "suite", "event": "started", "test_count": 4 }
{ "type": "test", "event": "started", "name": "generated_compute_exchange_graph_runs_end_to_end" }
{ "type": "test", "name": "generated_compute_exchange_graph_runs_end_to_end", "event": "failed", "stdout": "\nthread 'generated_compute_exchange_graph_runs_end_to_end' ({TID}) panicked at crates/navo-runtime/tests/hardware_e2e:9:5:\nV410 test runner failed with exit status: 1\nnote: run with `NAVO_BACKTRACE=1` environment variable to display a backtrace\n" }
{ "type": "test", "event": "started", "name": "generated_host_exchange_graph_runs_end_to_end" }
{ "type": "test", "name": "generated_host_exchange_graph_runs_end_to_end", "event": "ok" }
{ "type": "test", "event": "started", "name": "generated_multi_epoch_host_exchange_runs_end_to_end" }
{ "type": "test", "name": "generated_multi_epoch_host_exchange_runs_end_to_end", "event": "ok" }
{ "type": "test", "event": "started", "name": "generated_remote_tile_d2h_runs_end_to_end" }
{ "type": "test", "name": "generated_remote_tile_d2h_runs_end_to_end", "event": "failed", "stdout": "\nthread 'generated_remote_tile_d2h_runs_end_to_end' ({TID}) panicked at crates/navo-runtime/tests/hardware_e2e:47:5:\nV410 remote D2H test runner failed with exit status: 1\n" }
{ "type": "suite", "event": "failed", "passed": 2, "failed": 2, "ignored": 0, "measured": 0, "filtered_out": 0, "exec_time": {T} }
)"},
      {"a signal, output capture off",
       {"--no-capture", "generated_host"},
       {"FAKE_RUNNER_SIGNAL=9"},
       101,
       R"({ "type": "suite", "event": "started", "test_count": 1 }
{ "type": "test", "event": "started", "name": "generated_host_exchange_graph_runs_end_to_end" }
{ "type": "test", "name": "generated_host_exchange_graph_runs_end_to_end", "event": "failed" }
{ "type": "suite", "event": "failed", "passed": 0, "failed": 1, "ignored": 0, "measured": 0, "filtered_out": 3, "exec_time": {T} }
)"},
      {"measured times",
       {"--report-time"},
       {},
       0,
       R"({ "type": "suite", "event": "started", "test_count": 4 })"
       "\n" +
           run(kCompute, passed(kCompute, R"(, "exec_time": {T})")) +
           run(kHost, passed(kHost, R"(, "exec_time": {T})")) +
           run(kMultiEpoch, passed(kMultiEpoch, R"(, "exec_time": {T})")) +
           run(kRemote, passed(kRemote, R"(, "exec_time": {T})")) + end_passed},
      {"passed tests capture nothing to show",
       {"--show-output"},
       {},
       0,
       R"({ "type": "suite", "event": "started", "test_count": 4 })"
       "\n" +
           run(kCompute, passed(kCompute)) + run(kHost, passed(kHost)) +
           run(kMultiEpoch, passed(kMultiEpoch)) + run(kRemote, passed(kRemote)) + end_passed},
      {"time limit exceeded",
       {"--ensure-time", "multi_epoch"},
       {"NAVO_TEST_TIME_INTEGRATION=1,1", "FAKE_RUNNER_SLEEP_MS=20"},
       101,
       R"({ "type": "suite", "event": "started", "test_count": 1 }
{ "type": "test", "event": "started", "name": "generated_multi_epoch_host_exchange_runs_end_to_end" }
{ "type": "test", "name": "generated_multi_epoch_host_exchange_runs_end_to_end", "event": "failed", "exec_time": {T}, "reason": "time limit exceeded" }
{ "type": "suite", "event": "failed", "passed": 0, "failed": 1, "ignored": 0, "measured": 0, "filtered_out": 3, "exec_time": {T} }
)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // These arguments hold for each row: the cases must really run, and one thread keeps the
    // events in a fixed order.
    std::vector<std::string> args = {"--include-ignored", "--test-threads", "1"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const e2e::ExeResult result = run_json("hardware_e2e_fake", args, row.env);
    EXPECT_EQ(result.exit_code, row.exit_code) << result.err;
    EXPECT_EQ(e2e::mask_variable(result.out), row.want);
    expect_parses(result.out);
  }
}

// The launch failure text holds double quotes and line breaks: escaped, the line stays one
// line, and a parser gets the text back.
TEST(JsonStream, LaunchFailureIsEscapedAndReadBack) {
  const e2e::ExeResult result =
      run_json("hardware_e2e_missing", {"--include-ignored", "generated_remote"});
  EXPECT_EQ(result.exit_code, 101) << result.err;
  // This is the message as the test raised it, with plain quotes; below it is needed once escaped,
  // for the raw line, and once as it stands, for the decoded field.
  const std::string failure_text =
      "launch remote-tile V410 D2H test runner: Os { code: 2, kind: NotFound, message: "
      "\"No such file or directory\" }";
  // In the raw literal \n is a backslash and a letter, just as the stream has it. kNote has no
  // character that needs escaping and was cut before its line feed, so the escaped one is added
  // here.
  const std::string escaped =
      R"(\nthread 'generated_remote_tile_d2h_runs_end_to_end' ({TID}) panicked at crates/navo-runtime/tests/hardware_e2e:46:10:\nlaunch remote-tile V410 D2H test runner: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }\n)" +
      std::string(kNote) + R"(\n)";
  const std::string line =
      R"({ "type": "test", "name": "generated_remote_tile_d2h_runs_end_to_end", "event": "failed", "stdout": ")" +
      escaped + "\" }";
  EXPECT_EQ(e2e::mask_variable(result.out),
            R"({ "type": "suite", "event": "started", "test_count": 1 }
{ "type": "test", "event": "started", "name": "generated_remote_tile_d2h_runs_end_to_end" }
)" + line + R"(
{ "type": "suite", "event": "failed", "passed": 0, "failed": 1, "ignored": 0, "measured": 0, "filtered_out": 3, "exec_time": {T} }
)");
  expect_parses(result.out);

  const std::size_t begin = result.out.find(R"("stdout")");
  ASSERT_NE(begin, std::string::npos);
  // The line begins after the last line feed before the key. If there were none, rfind would
  // return npos, and adding 1 wraps it to 0, the start of the output.
  const std::size_t line_start = result.out.rfind('\n', begin) + 1;
  const std::string raw_line =
      result.out.substr(line_start, result.out.find('\n', begin) - line_start);
  const e2e::ConsumerResult decoded = e2e::decoded_json_field(raw_line, "stdout");
  // A fatal check, because without a decoded field the comparison below would have nothing
  // meaningful to look at.
  ASSERT_TRUE(decoded.accepted) << decoded.output;
  // The decoded text still holds the real thread id, so it is masked now. The note is expected
  // because this is the first failure of the process.
  EXPECT_EQ(e2e::mask_variable(decoded.output), report(kRemote, "46:10", failure_text, true));
}

// Runner executables share standard output: the stand-ins keep it clean, so the stream is pure
// JSON; a runner that prints there puts its text between two lines, never inside one.
TEST(JsonStream, RunnerOutputNeverSplitsALine) {
  const e2e::ExeResult clean = run_json("hardware_e2e_stand_in", {"--include-ignored"});
  EXPECT_EQ(clean.exit_code, 0) << clean.err;
  // No thread count is given, so the order of events is left open and just the closing counts are
  // looked for; "passed" right after "ok" occurs in the suite's last line, not in a test's.
  EXPECT_NE(clean.out.find(R"("event": "ok", "passed": 4)"), std::string::npos) << clean.out;
  expect_parses(clean.out);

  const e2e::ExeResult shared =
      run_json("hardware_e2e_fake", {"--include-ignored"}, {"FAKE_RUNNER_STDOUT=runner line\n"});
  EXPECT_EQ(shared.exit_code, 0) << shared.err;
  std::string json;
  int runner_lines = 0;
  std::size_t from = 0;
  // Each step takes one terminated line: the condition finds its line feed, and from then moves
  // past it.
  for (std::size_t end; (end = shared.out.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string_view line(shared.out.data() + from, end - from);
    // The whole line must match. Runner text joined to an event would not be counted and would go
    // into json, where the parser rejects it.
    if (line == "runner line") {
      ++runner_lines;
    } else {
      json.append(line);
      json += '\n';
    }
  }
  // This holds when the output ends with a line feed; an unfinished last line would leave from
  // short of the end.
  EXPECT_EQ(from, shared.out.size());
  // Four cases run and each runner prints its line once.
  EXPECT_EQ(runner_lines, 4);
  expect_parses(json);
}

}  // namespace
