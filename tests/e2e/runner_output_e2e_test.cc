// NAVO_CAPTURE_RUNNER_OUTPUT=1: what the runner executables write on their standard output and
// standard error becomes part of their test's captured output, in every report format, in
// bounded memory, without waiting for processes the runner left behind. Runner executables are
// the fake runner (tests/fixtures/fake_runner.cc).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_exe.h"
#include "tests/e2e/started_process.h"
#include "tests/support/scratch_dir.h"

namespace {

using Strings = std::vector<std::string>;

const std::string kCompute = "generated_compute_exchange_graph_runs_end_to_end";
const std::string kHost = "generated_host_exchange_graph_runs_end_to_end";

// Tests that could hang on a regression pass a shorter timeout than the default.
e2e::ExeResult run_fake(const Strings& args, const Strings& env, int timeout_seconds = 120) {
  return e2e::run_exe(
      e2e::build_path("hardware_e2e_fake"),
      {.args = args, .env = e2e::env_with(env), .timeout_seconds = timeout_seconds});
}

// The failure report of the host case whose runner exited with status 3.
std::string host_failure(bool first) {
  // The thread number is already the {TID} placeholder, so this text matches only output that went
  // through mask_variable. `first` adds the note that just the first failure of a process carries.
  return "\nthread '" + kHost +
         "' ({TID}) panicked at crates/navo-runtime/tests/hardware_e2e:18:5:\nV410 host test "
         "runner failed with exit status: 3\n" +
         (first ? e2e::kBacktraceNote : "");
}

// The host case fails after its runner wrote a line on each stream; the compute case passes.
const Strings kRunnerSays = {"FAKE_RUNNER_STDOUT=runner out\n", "FAKE_RUNNER_STDERR=runner err\n",
                             "FAKE_RUNNER_EXIT_HOST=3", "NAVO_BOOTSTRAP=1"};
// With --exact the two full names select two of the four cases, hence "2 filtered out" in the
// reports. One thread keeps compute ahead of host.
const Strings kTwoCases = {"--include-ignored", "--test-threads", "1", "--exact", kCompute, kHost};

// The same two runs are checked in three formats, as whole output and not by fragments, so stray
// or reordered text fails the test too.
TEST(RunnerOutput, JoinsItsTestsCapturedOutputInEveryFormat) {
  // The runner's standard output line comes first, then its standard error line, then the report
  // of the failure that its exit status caused. The note is expected because this is the first
  // failure of the process.
  const std::string captured = "runner out\nrunner err\n" + host_failure(true);
  struct Row {
    const char* format;
    Strings args;
    std::string want;
  };
  // Pretty output shows the captured text of the failed case only, while the JSON row adds
  // --show-output and so expects the passing case's text as well. JUnit wraps each line in its own
  // CDATA section, with the line breaks between them written as &#xA;.
  const Row rows[] = {
      {"pretty",
       {},
       "\nrunning 2 tests\ntest " + kCompute + " ... ok\ntest " + kHost +
           " ... FAILED\n\nfailures:\n\n---- " + kHost + " stdout ----\n" + captured +
           "\n\nfailures:\n    " + kHost +
           "\n\ntest result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 2 filtered out; "
           "finished in {T}s\n\n"},
      {"json",
       {"-Z", "unstable-options", "--format", "json", "--show-output"},
       R"({ "type": "suite", "event": "started", "test_count": 2 })"
       "\n"
       R"({ "type": "test", "event": "started", "name": ")" +
           kCompute + "\" }\n" + R"({ "type": "test", "name": ")" + kCompute +
           R"(", "event": "ok", "stdout": "runner out\nrunner err\n" })"
           "\n" +
           R"({ "type": "test", "event": "started", "name": ")" + kHost + "\" }\n" +
           R"({ "type": "test", "name": ")" + kHost +
           R"(", "event": "failed", "stdout": "runner out\nrunner err\n\nthread ')" + kHost +
           R"(' ({TID}) panicked at crates/navo-runtime/tests/hardware_e2e:18:5:\nV410 host test runner failed with exit status: 3\nnote: run with `NAVO_BACKTRACE=1` environment variable to display a backtrace\n" })"
           "\n"
           R"({ "type": "suite", "event": "failed", "passed": 1, "failed": 1, "ignored": 0, "measured": 0, "filtered_out": 2, "exec_time": {T} })"
           "\n"},
      {"junit",
       {"-Z", "unstable-options", "--format", "junit"},
       R"(<?xml version="1.0" encoding="UTF-8"?><testsuites><testsuite name="test" package="test" id="0" errors="0" failures="1" tests="2" skipped="0" ><testcase classname="integration" name=")" +
           kCompute + R"(" time="{T}"/><testcase classname="integration" name=")" + kHost +
           R"(" time="{T}"><failure type="assert"/><system-out><![CDATA[runner out]]>&#xA;<![CDATA[runner err]]>&#xA;&#xA;<![CDATA[thread ')" +
           kHost +
           R"(' ({TID}) panicked at crates/navo-runtime/tests/hardware_e2e:18:5:]]>&#xA;<![CDATA[V410 host test runner failed with exit status: 3]]>&#xA;<![CDATA[note: run with `NAVO_BACKTRACE=1` environment variable to display a backtrace]]>&#xA;<![CDATA[]]></system-out></testcase><system-out/><system-err/></testsuite></testsuites>)"
           "\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    Strings args = kTwoCases;
    args.insert(args.end(), row.args.begin(), row.args.end());
    Strings env = kRunnerSays;
    env.push_back("NAVO_CAPTURE_RUNNER_OUTPUT=1");
    const auto result = run_fake(args, env);
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(e2e::mask_variable(result.out), row.want);
    // An empty standard error shows that the runner's "runner err" line was captured and did not
    // also reach the terminal side.
    EXPECT_EQ(result.err, "");
  }
}

// Unset, 0, and 1 combined with --no-capture must all behave alike: the runner writes directly to
// the descriptors it was given.
TEST(RunnerOutput, GoesStraightToTheDescriptorsWhenNotAskedForOrWithoutCapture) {
  struct Row {
    const char* what;
    Strings args;
    Strings env;
  };
  const Row rows[] = {
      {"unset", {}, {}},
      {"0", {}, {"NAVO_CAPTURE_RUNNER_OUTPUT=0"}},
      {"1 with --no-capture", {"--no-capture"}, {"NAVO_CAPTURE_RUNNER_OUTPUT=1"}},
  };
  // The row's settings go after the shared ones, so the three runs differ only in what the row
  // names.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Strings args = kTwoCases;
    args.insert(args.end(), row.args.begin(), row.args.end());
    Strings env = kRunnerSays;
    env.insert(env.end(), row.env.begin(), row.env.end());
    const auto result = run_fake(args, env);
    EXPECT_EQ(result.exit_code, 101);
    // Each runner's own line lands on standard output and standard error as it writes it.
    EXPECT_EQ(e2e::mask_variable(result.out)
                  .rfind("\nrunning 2 tests\ntest " + kCompute + " ... runner out\nok\ntest " +
                             kHost + " ... runner out\nFAILED\n",
                         0),
              0u)
        << result.out;
    // Finding the text at position 0 is a prefix test. Both runners write one line here, so two
    // lines are expected, and whatever follows them is left open.
    EXPECT_EQ(result.err.rfind("runner err\nrunner err\n", 0), 0u) << result.err;
  }
}

// Each runner sleeps 200 ms, so with two threads two of them are running at once. Every case has
// its own text, which makes output credited to the wrong test visible.
TEST(RunnerOutput, EachTestOnTwoThreadsGetsOnlyItsOwnRunnersOutput) {
  const auto result =
      run_fake({"--include-ignored", "--test-threads", "2", "-Z", "unstable-options", "--format",
                "json", "--show-output"},
               {"NAVO_CAPTURE_RUNNER_OUTPUT=1", "NAVO_BOOTSTRAP=1", "FAKE_RUNNER_SLEEP_MS=200",
                "FAKE_RUNNER_STDOUT_COMPUTE=compute\n", "FAKE_RUNNER_STDOUT_HOST=host\n",
                "FAKE_RUNNER_STDOUT_MULTI_EPOCH=multi epoch\n",
                "FAKE_RUNNER_STDOUT_REMOTE_D2H=remote d2h\n"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The doubled backslash stands for the two characters \n that JSON uses for a line break, not
  // for a line break itself.
  const std::pair<std::string, std::string> want[] = {
      {kCompute, "compute\\n"},
      {kHost, "host\\n"},
      {"generated_multi_epoch_host_exchange_runs_end_to_end", "multi epoch\\n"},
      {"generated_remote_tile_d2h_runs_end_to_end", "remote d2h\\n"}};
  for (const auto& [name, output] : want) {
    SCOPED_TRACE(name);
    // The closing quote directly after the expected text rules out extra output from another
    // runner.
    EXPECT_NE(result.out.find(R"({ "type": "test", "name": ")" + name +
                              R"(", "event": "ok", "stdout": ")" + output + "\" }\n"),
              std::string::npos)
        << result.out;
  }
}

// The runner prints "before", leaves a child that lives 60 s, prints "after" and exits. The run
// must finish within 20 s with both lines, so ending the wait early may not lose output already
// written. The 30 s timeout is also shorter than the child's life, so waiting for that child
// counts as a failure.
TEST(RunnerOutput, TheWaitEndsWithTheRunnerNotWithAProcessItLeftHoldingItsPipe) {
  // The runner's child keeps the pipe open for a minute; the test is over when the runner is.
  const auto start = std::chrono::steady_clock::now();
  const auto result =
      run_fake({"--include-ignored", "--test-threads", "1", "--exact", kHost, "-Z",
                "unstable-options", "--format", "json", "--show-output"},
               {"NAVO_CAPTURE_RUNNER_OUTPUT=1", "NAVO_BOOTSTRAP=1", "FAKE_RUNNER_EARLY=before\n",
                "FAKE_RUNNER_GRANDCHILD_MS=60000", "FAKE_RUNNER_STDOUT=after\n"},
               30);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_NE(result.out.find(R"("event": "ok", "stdout": "before\nafter\n" })"), std::string::npos)
      << result.out;
}

// The output is checked at its seams: the last line kept at the head, the notice with the number
// of bytes dropped, the first line kept at the tail, and the final line before the failure report.
// Numbered lines of fixed size make each of these positions computable.
TEST(RunnerOutput, KeepsTheFirstAndLastMebibytesOfALongOutputAndCountsTheRest) {
  // 1 GiB in lines of 64 bytes numbered from 0: 2 MiB kept at each end, in bounded memory (the
  // peak of the test executable: the largest of this process's waited-for descendants).
  constexpr std::size_t kMib = 1024;
  const auto result =
      run_fake({"--include-ignored", "--test-threads", "1", "--exact", kHost},
               {"NAVO_CAPTURE_RUNNER_OUTPUT=1", "FAKE_RUNNER_MIB=" + std::to_string(kMib),
                "FAKE_RUNNER_EXIT_HOST=3"});
  EXPECT_EQ(result.exit_code, 101);
  // RUSAGE_CHILDREN covers only children already waited for, which run_exe has done by now.
  // ru_maxrss is a maximum in KiB on Linux, so a larger child from an earlier test in this process
  // would count here too.
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 256 * 1024) << "KiB at the peak";  // a quarter of what was printed
  // The number is padded with dots to 63 characters and the newline makes 64, so line n starts at
  // byte 64 * n of the runner's output.
  const auto line = [](std::size_t number) {
    std::string text = std::to_string(number);
    text.resize(63, '.');
    return text + "\n";
  };
  constexpr std::size_t kLinesPerMib = (std::size_t{1} << 20) / 64;
  const std::string head_end = line(2 * kLinesPerMib - 1);
  // Of the 1024 MiB, 2 are kept at each end, so the notice must report 1020 << 20 = 1069547520
  // bytes.
  const std::string gap =
      "\n[... " + std::to_string((kMib - 4) << 20) + " bytes of runner output left out ...]\n";
  const std::string tail_start = line((kMib - 2) * kLinesPerMib);
  // Searching for the three pieces joined together proves that nothing stands between them.
  const std::size_t at = result.out.find(head_end + gap + tail_start);
  ASSERT_NE(at, std::string::npos) << result.out.substr(0, 500);
  const std::size_t first = result.out.find(line(0));
  EXPECT_EQ(at - first + head_end.size(), std::size_t{2} << 20);
  // The last line, 16777215, must be followed at once by the failure report, so the tail reaches
  // the true end of the output.
  EXPECT_NE(e2e::mask_variable(result.out).find(line(kMib * kLinesPerMib - 1) + host_failure(true)),
            std::string::npos);
  EXPECT_EQ(result.out.find(line(2 * kLinesPerMib)), std::string::npos);
}

// The runner writes two lines and then sleeps for a minute, so the signal arrives in the middle of
// a test. Those lines must still appear in the output, ahead of the cancellation note.
TEST(RunnerOutput, ACancelledTestShowsItsRunnersLastLines) {
  const testing_support::ScratchDir dir("runner_output_cancel");
  Strings env = e2e::base_env();
  env.insert(env.end(),
             {"NAVO_CAPTURE_RUNNER_OUTPUT=1", "FAKE_RUNNER_PROC=" + dir.path(),
              "FAKE_RUNNER_EARLY=calibrating\nexchanging\n", "FAKE_RUNNER_SLEEP_MS=60000"});
  // The process is started without waiting for its end, because the test has to signal it while it
  // runs; run_exe would return only afterwards.
  const pid_t pid =
      e2e::start_in(dir, e2e::build_path("hardware_e2e_fake"),
                    {"--include-ignored", "--test-threads", "1", "--exact", kHost}, env);
  e2e::wait_for_records(dir, {"HOST"});
  // The record comes before the runner's first line: give the line time to be read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // The process must be ended by SIGTERM itself, so that whoever waits for it sees the signal and
  // not an ordinary exit code.
  EXPECT_EQ(e2e::wait_until_ended(pid, std::chrono::seconds(20)).signal, SIGTERM);
  // The cancellation note holds a bare duration and a process number, neither of which
  // mask_variable covers, so both get a mask here.
  static const std::regex times(R"([0-9]+\.[0-9]{3}s)");
  static const std::regex runner_pid(R"(\(pid [0-9]+\))");
  std::string out = std::regex_replace(e2e::read_text(dir / "out"), times, "{T}s");
  out = std::regex_replace(e2e::mask_variable(out), runner_pid, "(pid {PID})");
  EXPECT_NE(out.find("---- " + kHost +
                     " stdout ----\ncalibrating\nexchanging\nnote: cancelled by "
                     "SIGTERM after {T}s, while its runner executable " +
                     e2e::build_path("e2e/fake/target/debug/navo-host-e2e") + " (pid {PID})"),
            std::string::npos)
      << out;
}

// Only the exact strings 0 and 1 are accepted: " 1" and "01" are refused although they read as the
// number one, and an empty value is not taken for unset.
TEST(RunnerOutput, ValuesOtherThanZeroOrOneStopTheRunBeforeAnything) {
  for (const std::string value : {"2", "yes", "", " 1", "01"}) {
    SCOPED_TRACE("NAVO_CAPTURE_RUNNER_OUTPUT=" + value);
    // A fresh directory for each value keeps a record left by one run from affecting the check on
    // the next.
    const testing_support::ScratchDir dir("runner_output_value");
    const auto result = run_fake({"--include-ignored"}, {"NAVO_CAPTURE_RUNNER_OUTPUT=" + value,
                                                         "FAKE_RUNNER_PROC=" + dir.path()});
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("\nthread 'main' (", 0), 0u) << result.err;
    EXPECT_NE(
        result.err.find(":\nNAVO_CAPTURE_RUNNER_OUTPUT is `" + value + "`, should be 0 or 1.\n"),
        std::string::npos)
        << result.err;
    // A runner leaves its record in the directory named by FAKE_RUNNER_PROC, so the absence of the
    // host record shows that the run stopped before that runner started.
    EXPECT_FALSE(std::filesystem::exists(dir / "HOST.proc"));
  }
}

}  // namespace
