// The human-readable report and the log file of a run, compared byte for byte (times and thread
// ids masked) on the built executables: hardware_e2e with the stand-in runners, and
// hardware_e2e_fake whose runner does what the FAKE_RUNNER_* variables say.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_exe.h"
#include "tests/support/scratch_dir.h"

namespace {

using e2e::env_with;
using e2e::kBacktraceNote;

// Each test starts a built executable through `run_exe` and compares its exit code and what it
// wrote with text put together here. `mask_variable` first turns what differs between runs into
// {T} and {TID}, so the rest can be compared exactly. The four test names and the ignore reason
// are shared by all the expected texts, and the names stand in alphabetical order, which is also
// the order of a run on one thread. Runs that pass or only ignore tests end with status 0; failed
// tests and output errors end with 101.
const std::string kCompute = "generated_compute_exchange_graph_runs_end_to_end";
const std::string kHost = "generated_host_exchange_graph_runs_end_to_end";
const std::string kMultiEpoch = "generated_multi_epoch_host_exchange_runs_end_to_end";
const std::string kRemote = "generated_remote_tile_d2h_runs_end_to_end";
const std::string kReason = "requires exclusive access to a physical V410";

std::string suite() { return e2e::build_path("hardware_e2e_stand_in"); }
std::string fake_suite() { return e2e::build_path("hardware_e2e_fake"); }

std::string ignored_line(const std::string& name) {
  return "test " + name + " ... ignored, " + kReason + "\n";
}

// The report of a run whose tests all passed, one "ok" line per name in the order given.
std::string passing_report(const std::vector<std::string>& names, std::size_t filtered_out,
                           std::string_view annotation = "") {
  // Only a count of exactly one takes the singular, so an empty run would read "running 0 tests".
  // For example, one name with 3 filtered out and the annotation " <{T}s>" gives "running 1 test",
  // a line ending in "... ok <{T}s>", and "1 passed" with "3 filtered out".
  std::string report =
      "\nrunning " + std::to_string(names.size()) + (names.size() == 1 ? " test\n" : " tests\n");
  for (const std::string& name : names) {
    report += "test " + name + " ... ok" + std::string(annotation) + "\n";
  }
  // The leading line feed makes the blank line before the summary. Callers search for "\ntest
  // result" to find this very position, where they split the report or insert a section.
  report += "\ntest result: ok. " + std::to_string(names.size()) +
            " passed; 0 failed; 0 ignored; 0 measured; " + std::to_string(filtered_out) +
            " filtered out; finished in {T}s\n\n";
  return report;
}

TEST(HumanReportEndToEnd, DefaultRunReportsTheFourIgnoredTests) {
  const std::string ignored_report = "\nrunning 4 tests\n" + ignored_line(kCompute) +
                                     ignored_line(kHost) + ignored_line(kMultiEpoch) +
                                     ignored_line(kRemote) +
                                     "\ntest result: ok. 0 passed; 0 failed; 4 ignored; 0 "
                                     "measured; 0 filtered out; finished in {T}s\n\n";
  const std::string terse_report =
      "\nrunning 4 tests\niiii\ntest result: ok. 0 passed; 0 failed; 4 ignored; 0 measured; 0 "
      "filtered out; finished in {T}s\n\n";
  // An ignored test is not a success, so both the output section and the name list stay empty
  // under their headings. The text begins with a line feed: after the full report that makes a
  // blank line, but after the terse "iiii" it only ends the line of letters.
  const std::string no_successes = "\nsuccesses:\n\nsuccesses:\n";
  struct Row {
    std::vector<std::string> args;
    std::string want;
  };
  // In each row the tests run and the tests filtered out add up to four: filtering by one name
  // leaves 3 out, and a filter that matches nothing leaves all 4 out and still succeeds.
  const Row rows[] = {
      {{}, ignored_report},
      {{"--test-threads", "1"}, ignored_report},
      {{"--format", "terse"}, terse_report},
      {{"-q"}, terse_report},
      {{"--show-output"},
       ignored_report.substr(0, ignored_report.find("\ntest result")) + no_successes +
           ignored_report.substr(ignored_report.find("\ntest result"))},
      {{"-q", "--show-output"},
       "\nrunning 4 tests\niiii" + no_successes + terse_report.substr(terse_report.find("\ntest"))},
      // Only ignored tests: nothing carries a time, so nothing is annotated.
      {{"-Z", "unstable-options", "--report-time"}, ignored_report},
      // A single ignored test in the terse form ends with its reason.
      {{"-q", kRemote},
       "\nrunning 1 test\ni\ntest result: ok. 0 passed; 0 failed; 1 ignored; 0 measured; 3 "
       "filtered out; finished in {T}s\n\ntest: " +
           kRemote + ", ignore_message: " + kReason + "\n\n"},
      {{kRemote},
       "\nrunning 1 test\n" + ignored_line(kRemote) +
           "\ntest result: ok. 0 passed; 0 failed; 1 ignored; 0 measured; 3 filtered out; "
           "finished in {T}s\n\n"},
      {{"nothing matches this"},
       "\nrunning 0 tests\n\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 4 "
       "filtered out; finished in {T}s\n\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    // The variable is set for every row, although only one passes `-Z unstable-options`.
    const auto result =
        e2e::run_exe(suite(), {.args = row.args, .env = env_with({"NAVO_BOOTSTRAP=1"})});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(e2e::mask_variable(result.out), row.want);
    EXPECT_EQ(result.err, "");
  }
}

TEST(HumanReportEndToEnd, IncludedTestsPassAgainstTheStandInRunners) {
  const std::vector<std::string> all = {kCompute, kHost, kMultiEpoch, kRemote};
  // One thread makes the results come in the order of the names, so the whole report can be
  // compared at once.
  const auto one_by_one = e2e::run_exe(
      suite(), {.args = {"--include-ignored", "--test-threads", "1"}, .env = e2e::base_env()});
  EXPECT_EQ(one_by_one.exit_code, 0) << one_by_one.err;
  EXPECT_EQ(e2e::mask_variable(one_by_one.out), passing_report(all, 0));

  // In parallel the lines come in completion order; each is written whole.
  const auto parallel = e2e::run_exe(
      suite(), {.args = {"--include-ignored", "--test-threads", "4"}, .env = e2e::base_env()});
  EXPECT_EQ(parallel.exit_code, 0) << parallel.err;
  std::vector<std::string> lines;
  std::string text = e2e::mask_variable(parallel.out);
  const std::string want = passing_report(all, 0);
  // The search for "test " skips "running 4 tests", where a line feed follows the word, and stops
  // at the first result line, offset 17. Both offsets are taken from the expected text but hold
  // for the parallel output too, because reordering the same lines does not change their total
  // length.
  const std::size_t first = want.find("test "), end = want.find("\ntest result");
  // The header and the summary do not depend on completion order and are compared exactly; only
  // the part between them is sorted.
  ASSERT_EQ(text.substr(0, first), want.substr(0, first));
  ASSERT_EQ(text.substr(end), want.substr(end));
  std::string middle = text.substr(first, end - first);
  // Splits at line feeds. The last line has its own feed, so `next + 1` reaches the end and no
  // empty entry is added.
  for (std::size_t at = 0; at < middle.size();) {
    const std::size_t next = middle.find('\n', at);
    lines.push_back(middle.substr(at, next - at));
    at = next == std::string::npos ? middle.size() : next + 1;
  }
  // Sorting removes the completion order. The expected lines need no sorting, since the names are
  // already alphabetical, and a line broken up by another thread's write would match none of them.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want_lines;
  for (const std::string& name : all) want_lines.push_back("test " + name + " ... ok");
  EXPECT_EQ(lines, want_lines);
}

TEST(HumanReportEndToEnd, FailedTestShowsItsFailureReport) {
  // The filter selects the host test alone, which leaves 3 filtered out. The runner's status 3
  // shows only in the panic message; the test executable itself ends with 101.
  const auto result = e2e::run_exe(
      fake_suite(), {.args = {"--include-ignored", "--test-threads", "1", "generated_host"},
                     .env = env_with({"FAKE_RUNNER_EXIT=3"})});
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(e2e::mask_variable(result.out),
            "\nrunning 1 test\n"
            "test " +
                kHost +
                " ... FAILED\n"
                "\n"
                "failures:\n"
                "\n"
                "---- " +
                kHost +
                " stdout ----\n"
                "\n"
                "thread '" +
                kHost +
                "' ({TID}) panicked at crates/navo-runtime/tests/hardware_e2e:18:5:\n"
                "V410 host test runner failed with exit status: 3\n" +
                kBacktraceNote +
                "\n"
                "\n"
                "failures:\n"
                "    " +
                kHost +
                "\n"
                "\n"
                "test result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 3 filtered out; "
                "finished in {T}s\n"
                "\n");
  EXPECT_EQ(result.err, "");
}

// Four threads are needed for four tests: with fewer, the remote test could not start until a
// slower one had ended. The sleeps of 1500, 1000, 500 and 0 ms leave half a second between
// completions.
TEST(HumanReportEndToEnd, ParallelResultsComeInCompletionOrderAndSectionsSortNames) {
  // Each test's runner sleeps less than the one started before it, so they finish in reverse.
  const auto result = e2e::run_exe(
      fake_suite(),
      {.args = {"--include-ignored", "--test-threads", "4", "--show-output"},
       .env = env_with({"FAKE_RUNNER_SLEEP_MS_COMPUTE=1500", "FAKE_RUNNER_SLEEP_MS_HOST=1000",
                        "FAKE_RUNNER_SLEEP_MS_MULTI_EPOCH=500", "FAKE_RUNNER_SLEEP_MS_REMOTE_D2H=0",
                        "FAKE_RUNNER_STDERR=runner output is not captured\n"})});
  EXPECT_EQ(result.exit_code, 0);
  std::string want = passing_report({kRemote, kMultiEpoch, kHost, kCompute}, 0);
  // The result lines above are in reverse order, but the list of successes is sorted by name. The
  // first section is empty because the runners' text goes to standard error and is not kept as the
  // tests' output.
  want.insert(want.find("\ntest result"), "\nsuccesses:\n\nsuccesses:\n    " + kCompute + "\n    " +
                                              kHost + "\n    " + kMultiEpoch + "\n    " + kRemote +
                                              "\n");
  EXPECT_EQ(e2e::mask_variable(result.out), want);
  std::string runner_lines;
  // All four runners write the same line, so the order in which they do so does not matter here.
  for (int i = 0; i < 4; ++i) runner_lines += "runner output is not captured\n";
  EXPECT_EQ(result.err, runner_lines);
}

TEST(HumanReportEndToEnd, TimeLimitsAnnotateAndFailSlowTests) {
  // Integration limits lowered to 50 ms (warn) and 100 ms (critical); the runner takes 200 ms.
  const std::vector<std::string> env = env_with(
      {"NAVO_BOOTSTRAP=1", "NAVO_TEST_TIME_INTEGRATION=50,100", "FAKE_RUNNER_SLEEP_MS=200"});
  const std::vector<std::string> common = {
      "-Z", "unstable-options", "--include-ignored", "--test-threads", "1", "generated_host"};

  std::vector<std::string> args = common;
  args.push_back("--report-time");
  // With `--report-time` alone the limits have no effect on the result: 200 ms is over the
  // critical 100 ms, yet the test passes and only carries its time.
  const auto reported = e2e::run_exe(fake_suite(), {.args = args, .env = env});
  EXPECT_EQ(reported.exit_code, 0);
  EXPECT_EQ(e2e::mask_variable(reported.out), passing_report({kHost}, 3, " <{T}s>"));

  args = common;
  args.push_back("--ensure-time");
  // With `--ensure-time` the same duration fails the test. The runner succeeded, so there is no
  // panic text, and the first of the two headings has nothing under it.
  const auto ensured = e2e::run_exe(fake_suite(), {.args = args, .env = env});
  EXPECT_EQ(ensured.exit_code, 101);
  EXPECT_EQ(e2e::mask_variable(ensured.out),
            "\nrunning 1 test\n"
            "test " +
                kHost +
                " ... FAILED (time limit exceeded) <{T}s>\n"
                "\n"
                "failures (time limit exceeded):\n"
                "\n"
                "failures (time limit exceeded):\n"
                "    " +
                kHost +
                "\n"
                "\n"
                "test result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 3 filtered out; "
                "finished in {T}s\n"
                "\n");

  // `args` still holds `--ensure-time`, so this is the same failure in the terse form, which gives
  // neither the time nor the reason and leaves the list of names empty.
  args.push_back("-q");
  const auto terse = e2e::run_exe(fake_suite(), {.args = args, .env = env});
  EXPECT_EQ(terse.exit_code, 101);
  EXPECT_EQ(e2e::mask_variable(terse.out),
            "\nrunning 1 test\n" + kHost +
                " --- FAILED\n"
                "\nfailures:\n\nfailures:\n"
                "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 3 filtered out; "
                "finished in {T}s\n\n");
}

TEST(HumanReportEndToEnd, LogFileHoldsOneLinePerResult) {
  const testing_support::ScratchDir dir("report_e2e");
  const std::string log = dir / "run.log";
  // An earlier content is replaced.
  {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Five times the six bytes of "stale\n" make 30.
    ASSERT_EQ(::write(fd, "stale\nstale\nstale\nstale\nstale\n", 30), 30);
    ::close(fd);
  }
  const auto ignored = e2e::run_exe(suite(), {.args = {"--logfile", log}, .env = e2e::base_env()});
  EXPECT_EQ(ignored.exit_code, 0);
  // The warning has no line feed at its end, so whatever is written to standard error next
  // continues on the same line.
  EXPECT_EQ(ignored.err, "warning: `--logfile` is deprecated");
  // The log puts the reason before the name, the reverse of the report's ignored lines.
  EXPECT_EQ(e2e::read_text(log), "ignored: " + kReason + " " + kCompute + "\n" +
                                     "ignored: " + kReason + " " + kHost + "\n" +
                                     "ignored: " + kReason + " " + kMultiEpoch + "\n" +
                                     "ignored: " + kReason + " " + kRemote + "\n");

  // This run reuses the log of the previous one, whose four lines are longer than the two expected
  // now, so leftovers would show if the file were overwritten without being emptied. "generated_"
  // matches all four tests and the two skips leave compute and host, of which only host's runner
  // fails.
  const auto mixed = e2e::run_exe(
      fake_suite(),
      {.args = {"-Z", "unstable-options", "--report-time", "--include-ignored", "--test-threads",
                "1", "--logfile", log, "generated_", "--skip", "multi_epoch", "--skip", "remote"},
       .env = env_with({"NAVO_BOOTSTRAP=1", "FAKE_RUNNER_EXIT_HOST=1"})});
  EXPECT_EQ(mixed.exit_code, 101);
  EXPECT_EQ(e2e::mask_variable(e2e::read_text(log)),
            "ok " + kCompute + " <{T}s>\nfailed " + kHost + " <{T}s>\n");

  // Nothing is selected: the log is still created, and stays empty.
  const std::string empty_log = dir / "empty.log";
  const auto none = e2e::run_exe(
      suite(), {.args = {"--logfile", empty_log, "nothing matches"}, .env = e2e::base_env()});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(e2e::read_text(empty_log), "");
}

TEST(HumanReportEndToEnd, LogLineComesBeforeTheReportOfTheSameResult) {
  // Sending the log to standard output puts both in one stream, which makes their order visible.
  const auto result = e2e::run_exe(
      suite(), {.args = {"--test-threads", "1", "--logfile", "/dev/stdout", kCompute, kHost},
                .env = e2e::base_env()});
  EXPECT_EQ(result.exit_code, 0);
  std::string want = "\nrunning 2 tests\n";
  for (const std::string& name : {kCompute, kHost}) {
    // The report writes "test NAME ... " before the result is known. The log line then lands in
    // the middle of that line, and the report's "ignored, REASON" follows on a line of its own.
    want +=
        "test " + name + " ... ignored: " + kReason + " " + name + "\nignored, " + kReason + "\n";
  }
  want +=
      "\ntest result: ok. 0 passed; 0 failed; 2 ignored; 0 measured; 2 filtered out; "
      "finished in {T}s\n\n";
  EXPECT_EQ(e2e::mask_variable(result.out), want);
}

TEST(HumanReportEndToEnd, LogFileThatCannotBeCreatedEndsTheRunBeforeAnyOutput) {
  const testing_support::ScratchDir dir("report_e2e");
  // The parent directory does not exist, hence code 2. The empty standard output shows that the
  // log is opened before the report's first line.
  const auto result = e2e::run_exe(
      suite(), {.args = {"--logfile", dir / "missing/run.log"}, .env = e2e::base_env()});
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "warning: `--logfile` is deprecated"
            "error: io error when listing tests: Os { code: 2, kind: NotFound, message: \"No such "
            "file or directory\" }\n");
}

TEST(HumanReportEndToEnd, FailedReportWriteEndsTheRun) {
  // With the read end closed, writing to the pipe fails with code 32. An exit status of 101 also
  // means that the process reports the error itself and is not ended by SIGPIPE.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ::close(pipe_fds[0]);
  // Every write to this device fails with code 28, as on a full disk.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  struct Row {
    int fd;
    std::string want_err;
  };
  const Row rows[] = {
      {pipe_fds[1],
       "error: io error when listing tests: Os { code: 32, kind: BrokenPipe, message: \"Broken "
       "pipe\" }\n"},
      {full,
       "error: io error when listing tests: Os { code: 28, kind: StorageFull, message: \"No space "
       "left on device\" }\n"}};
  for (const Row& row : rows) {
    // Both the default and the terse form must stop at the failed write. The two runs share the
    // row's descriptor, so it stays open until the loops are done.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-q"}}) {
      SCOPED_TRACE(row.want_err + ::testing::PrintToString(args));
      const auto result =
          e2e::run_exe(suite(), {.args = args, .env = e2e::base_env(), .stdout_fd = row.fd});
      EXPECT_EQ(result.exit_code, 101);
      EXPECT_EQ(result.err, row.want_err);
    }
  }
  ::close(pipe_fds[1]);
  ::close(full);
}

}  // namespace
