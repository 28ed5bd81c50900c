// Cancellation and runner time limits seen from outside: the test executable receives SIGTERM,
// SIGINT or SIGHUP while runner executables run (or is killed outright), and a runner outlives
// NAVO_RUNNER_TIMEOUT. Runner executables are the fake runner, which records its pid
// (FAKE_RUNNER_PROC) before it sleeps, and can ignore SIGTERM.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/report_consumers.h"
#include "tests/e2e/run_exe.h"
#include "tests/e2e/started_process.h"
#include "tests/support/piped_child.h"
#include "tests/support/scratch_dir.h"

namespace {

using e2e::build_path;
using e2e::Ended;
using e2e::field;
using e2e::kAllFourAtOnce;
using e2e::runner_env;
using e2e::start_in;
using e2e::wait_for_records;
using e2e::wait_until_ended;
using testing_support::ScratchDir;
using Clock = std::chrono::steady_clock;

const std::string kCompute = "generated_compute_exchange_graph_runs_end_to_end";
const std::string kHost = "generated_host_exchange_graph_runs_end_to_end";

std::string fake_runner(std::string_view name) {
  return build_path("e2e/fake/target/debug/" + std::string(name));
}

// What varies in a cancelled test's note, besides what mask_variable masks: times with three
// decimals and the runner's pid.
std::string masked(const std::string& text) {
  static const std::regex seconds(R"(\b[0-9]+\.[0-9]{3}s\b)");
  static const std::regex pid(R"(\(pid [0-9]+\))");
  const std::string out = std::regex_replace(e2e::mask_variable(text), seconds, "{T}s");
  return std::regex_replace(out, pid, "(pid {PID})");
}

std::string cancelled_note(std::string_view signal, std::string_view runner) {
  return "cancelled by " + std::string(signal) + " after {T}s, while its runner executable " +
         fake_runner(runner) +
         " (pid {PID}) had been running for {T}s; the runner received SIGTERM";
}

// Makes this process the reaper of orphaned descendants for the test's duration, so that a
// runner executable left behind by the test executable becomes this process's child and its
// end can be seen.
class Cancellation : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // Checks that each recorded runner executable has already ended, killed by `signal`; one
  // still running is killed and fails the test.
  static void expect_runners_ended_by(const std::vector<std::string>& records, int signal) {
    for (const std::string& record : records) {
      const pid_t runner = std::atoi(field(record, "pid").c_str());
      ASSERT_GT(runner, 0) << record;
      int status = 0;
      const pid_t waited = ::waitpid(runner, &status, WNOHANG);
      if (waited == 0) {
        ADD_FAILURE() << "runner " << runner << " outlived the test executable";
        ::kill(runner, SIGKILL);
        ::waitpid(runner, &status, 0);
        continue;
      }
      ASSERT_EQ(waited, runner) << "runner " << runner << " was not left to this process";
      EXPECT_EQ(e2e::ended_from(status).signal, signal) << "runner " << runner;
    }
  }

  // Waits until `path` ends with `tail`, for `limit` at most; returns its contents then.
  static std::string wait_for_tail(const std::string& path, std::string_view tail,
                                   std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string text = e2e::read_text(path);
    while (!std::string_view(text).ends_with(tail) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      text = e2e::read_text(path);
    }
    return text;
  }
};

// One report format of a run in which the compute case passes and the host case's runner
// ignores SIGTERM and never ends; the other two cases never start (one test thread).
struct FormatRun {
  std::string format;
  std::vector<std::string> args;
  std::string want;  // the whole report, masked
  std::string tail;  // how the complete report ends
};

std::vector<FormatRun> format_runs() {
  const std::string note = cancelled_note("SIGTERM", "navo-host-e2e");
  const std::string sections = "\nfailures:\n\n---- " + kHost + " stdout ----\nnote: " + note +
                               "\n\nfailures:\n    " + kHost + "\n";
  const std::string summary =
      "\ntest result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
      "finished in {T}s\n\n";
  const std::string suite_end =
      R"({ "type": "suite", "event": "failed", "passed": 1, "failed": 1, "ignored": 0, )"
      R"("measured": 0, "filtered_out": 0, "exec_time": {T} })"
      "\n";
  return {
      {"pretty",
       {},
       "\nrunning 4 tests\ntest " + kCompute + " ... ok\ntest " + kHost + " ... FAILED\n" +
           sections + summary,
       "finished in"},
      {"terse",
       {"--format", "terse"},
       "\nrunning 4 tests\n. 1/4\n" + kHost + " --- FAILED\n" + sections + summary,
       "finished in"},
      {"json",
       {"-Z", "unstable-options", "--format", "json"},
       R"({ "type": "suite", "event": "started", "test_count": 4 })"
       "\n"
       R"({ "type": "test", "event": "started", "name": ")" +
           kCompute + "\" }\n" + R"({ "type": "test", "name": ")" + kCompute +
           R"(", "event": "ok" })"
           "\n" +
           R"({ "type": "test", "event": "started", "name": ")" + kHost + "\" }\n" +
           R"({ "type": "test", "name": ")" + kHost + R"(", "event": "failed", "message": ")" +
           note + "\" }\n" + suite_end,
       "\"suite\", \"event\": \"failed\""},
      {"junit",
       {"-Z", "unstable-options", "--format", "junit"},
       R"(<?xml version="1.0" encoding="UTF-8"?><testsuites><testsuite name="test" )"
       R"(package="test" id="0" errors="0" failures="1" tests="4" skipped="0" >)"
       R"(<testcase classname="integration" name=")" +
           kCompute + R"(" time="{T}"/><testcase classname="integration" name=")" + kHost +
           R"(" time="{T}"><failure message=")" + note +
           R"(" type="assert"/></testcase><system-out/><system-err/></testsuite></testsuites>)"
           "\n",
       "</testsuites>\n"},
  };
}

// The report read back by the consumers CI uses.
void expect_consumers_accept(const FormatRun& run, const std::string& report) {
  if (run.format == "json") e2e::expect_json_lines_accepted(report);
  if (run.format == "junit") e2e::expect_junit_accepted(report, kHost);
}

TEST_F(Cancellation, EveryFormatAndTheLogAreCompleteLongBeforeTheGraceEnds) {
  // Four runs at once, one per format, so that their graces pass together.
  const std::vector<FormatRun> runs = format_runs();
  std::deque<ScratchDir> dirs;
  std::vector<pid_t> pids;
  for (const FormatRun& run : runs) {
    const ScratchDir& dir = dirs.emplace_back("cancel_" + run.format);
    auto env = runner_env(dir, 0);
    env.insert(env.end(), {"FAKE_RUNNER_SLEEP_MS_HOST=600000", "FAKE_RUNNER_IGNORE_HOST=15",
                           "NAVO_BOOTSTRAP=1"});
    std::vector<std::string> args = {"--include-ignored", "--test-threads", "1", "--logfile",
                                     dir / "log"};
    args.insert(args.end(), run.args.begin(), run.args.end());
    pids.push_back(start_in(dir, build_path("hardware_e2e_fake"), args, env));
  }
  std::vector<std::vector<std::string>> records;
  for (const ScratchDir& dir : dirs) records.push_back(wait_for_records(dir, {"HOST"}));
  const auto signalled = Clock::now();
  for (const pid_t pid : pids) ASSERT_EQ(::kill(pid, SIGTERM), 0);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(runs[i].format);
    const std::string report =
        wait_for_tail(dirs[i] / "out", runs[i].tail, std::chrono::milliseconds(3000));
    // The runner ignores SIGTERM: the process waits out the grace, its report already written.
    int status = 0;
    EXPECT_EQ(::waitpid(pids[i], &status, WNOHANG), 0) << "ended before the grace";
    EXPECT_EQ(masked(report), runs[i].want);
    EXPECT_EQ(masked(e2e::read_text(dirs[i] / "log")),
              "ok " + kCompute + "\nfailed: " + cancelled_note("SIGTERM", "navo-host-e2e") + " " +
                  kHost + "\n");
    expect_consumers_accept(runs[i], report);
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(runs[i].format);
    const Ended ended = wait_until_ended(pids[i], std::chrono::seconds(30));
    EXPECT_EQ(ended.signal, SIGTERM);
    EXPECT_GE(Clock::now() - signalled, std::chrono::seconds(9));
    // The deprecation warning has no line end of its own.
    EXPECT_EQ(e2e::read_text(dirs[i] / "err"),
              "warning: `--logfile` is deprecated"
              "cancelling the run: received SIGTERM; 1 runner executable received SIGTERM and "
              "gets SIGKILL if still running after the 10-second grace; press Ctrl-C again to "
              "end it now\n");
    expect_runners_ended_by(records[i], SIGKILL);
  }
}

// A second cancelling signal during the grace ends it: the runners still alive get SIGKILL at
// once, the report already complete stands, and the process ends by the first signal.
TEST_F(Cancellation, ASecondSignalEndsTheGraceAtOnce) {
  const FormatRun run = format_runs()[3];  // JUnit, whose end shows the report is complete
  ASSERT_EQ(run.format, "junit");
  const ScratchDir dir("cancel_twice");
  auto env = runner_env(dir, 0);
  env.insert(env.end(), {"FAKE_RUNNER_SLEEP_MS_HOST=600000", "FAKE_RUNNER_IGNORE_HOST=15",
                         "NAVO_BOOTSTRAP=1"});
  std::vector<std::string> args = {"--include-ignored", "--test-threads", "1"};
  args.insert(args.end(), run.args.begin(), run.args.end());
  const pid_t pid = start_in(dir, build_path("hardware_e2e_fake"), args, env);
  const std::vector<std::string> records = wait_for_records(dir, {"HOST"});
  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const std::string report = wait_for_tail(dir / "out", run.tail, std::chrono::milliseconds(3000));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const Ended ended = wait_until_ended(pid, std::chrono::seconds(30));
  EXPECT_EQ(ended.signal, SIGTERM);
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(8)) << "the grace was waited out";
  EXPECT_EQ(masked(report), run.want);
  EXPECT_EQ(e2e::read_text(dir / "out"), report);
  expect_runners_ended_by(records, SIGKILL);
}

// Until every output is open (a report file that is a FIFO waits for its reader) the run has not
// started: a cancellation ends the process at once, as outside a run.
TEST_F(Cancellation, ASignalBeforeTheRunStartsEndsTheProcessAtOnce) {
#ifdef E2E_THREAD_SANITIZED
  // ThreadSanitizer holds a signal for a thread in a blocking call until the call returns, and
  // the open of the FIFO never returns. Other builds judge this.
  GTEST_SKIP() << "ThreadSanitizer delays signal handlers until a blocked open returns";
#endif
  const ScratchDir dir("cancel_before_start");
  const std::string fifo = dir / "report.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto env = runner_env(dir, 60000);
  env.push_back("NAVO_REPORT_JSON=" + fifo);
  const pid_t pid = start_in(dir, build_path("hardware_e2e_fake"), kAllFourAtOnce, env);
  // The open of the FIFO waits for a reader, which never comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const Ended ended = wait_until_ended(pid, std::chrono::seconds(30));
  EXPECT_EQ(ended.signal, SIGTERM);
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(8)) << "the grace was waited out";
  EXPECT_EQ(e2e::read_text(dir / "out"), "");
  EXPECT_EQ(e2e::read_text(dir / "err"), "");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().extension(), ".proc") << "a runner started: " << entry.path();
  }
}

TEST_F(Cancellation, EachSignalFailsTheRunningTestsAndEndsTheProcessBySameSignal) {
  struct Row {
    int signal;
    const char* name;
  };
  for (const Row row : {Row{SIGTERM, "SIGTERM"}, Row{SIGINT, "SIGINT"}, Row{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(row.name);
    const ScratchDir dir("cancel_signal");
    const pid_t pid =
        start_in(dir, build_path("hardware_e2e_fake"), {"--include-ignored", "--test-threads", "2"},
                 runner_env(dir, 60000));
    const std::vector<std::string> records = wait_for_records(dir, {"COMPUTE", "HOST"});
    ASSERT_EQ(::kill(pid, row.signal), 0);
    // The runners end on SIGTERM, so nothing waits for the grace.
    const Ended ended = wait_until_ended(pid, std::chrono::seconds(8));
    EXPECT_EQ(ended.signal, row.signal);
    expect_runners_ended_by(records, SIGTERM);
    EXPECT_EQ(masked(e2e::read_text(dir / "out")),
              "\nrunning 4 tests\ntest " + kCompute + " ... FAILED\ntest " + kHost +
                  " ... FAILED\n\nfailures:\n\n---- " + kCompute + " stdout ----\nnote: " +
                  cancelled_note(row.name, "navo-hardware-e2e") + "\n---- " + kHost +
                  " stdout ----\nnote: " + cancelled_note(row.name, "navo-host-e2e") +
                  "\n\nfailures:\n    " + kCompute + "\n    " + kHost +
                  "\n\ntest result: FAILED. 0 passed; 2 failed; 0 ignored; 0 measured; 0 "
                  "filtered out; finished in {T}s\n\n");
    EXPECT_EQ(e2e::read_text(dir / "err"),
              "cancelling the run: received " + std::string(row.name) +
                  "; 2 runner executables received SIGTERM and get SIGKILL if still running "
                  "after the 10-second grace; press Ctrl-C again to end them now\n");
  }
}

// A runner that had ended (with status 3) when the signal came keeps its verdict: its test fails
// with its own failure report, backtrace and output, and only a test whose runner still ran is
// cancelled. The host case's thread is still writing its failure report (a backtrace) when the
// signal comes, or has handed in its result already: either way the verdict stands. Another
// case's runner keeps the run going meanwhile: on one thread the multi-epoch case, which may or
// may not have started, on two the compute case.
TEST_F(Cancellation, ARunnerThatEndedBeforeTheSignalKeepsItsVerdict) {
  struct Row {
    const char* what;
    std::vector<std::string> args;
    bool with_compute;  // the compute case runs beside the host case, and is cancelled
  };
  const Row rows[] = {
      {"one thread", {"--include-ignored", "--test-threads", "1", "host_exchange"}, false},
      {"two threads", {"--include-ignored", "--test-threads", "2"}, true},
  };
  for (const Row& row : rows) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(row.what);
      SCOPED_TRACE(round);
      const ScratchDir dir("cancel_ended_runner");
      auto env = runner_env(dir, 600000);
      // The host case's runner exits with status 3; the moment it has ended, SIGTERM comes.
      env.insert(env.end(), {"FAKE_RUNNER_SLEEP_MS_HOST=0", "FAKE_RUNNER_EXIT_HOST=3",
                             "FAKE_RUNNER_PARENT_SIGNAL_AFTER_EXIT_HOST=15",
                             "FAKE_RUNNER_STDOUT_HOST=host runner out\n", "NAVO_BACKTRACE=1",
                             "NAVO_CAPTURE_RUNNER_OUTPUT=1"});
      const pid_t pid = start_in(dir, build_path("hardware_e2e_fake"), row.args, env);
      const Ended ended = wait_until_ended(pid, std::chrono::seconds(30));
      EXPECT_EQ(ended.signal, SIGTERM);
      const std::string out = masked(e2e::read_text(dir / "out"));
      const std::size_t host_section = out.find("---- " + kHost + " stdout ----\n");
      ASSERT_NE(host_section, std::string::npos) << out;
      const std::string host_report =
          out.substr(host_section, out.find("\n---- ", host_section + 1) - host_section);
      EXPECT_NE(host_report.find("host runner out\n"), std::string::npos) << out;
      EXPECT_NE(host_report.find("V410 host test runner failed with exit status: 3\n"
                                 "stack backtrace:\n"),
                std::string::npos)
          << out;
      EXPECT_EQ(host_report.find("cancelled by"), std::string::npos) << out;
      if (row.with_compute) {
        EXPECT_NE(out.find("---- " + kCompute + " stdout ----\nnote: cancelled by SIGTERM after"),
                  std::string::npos)
            << out;
      }
    }
  }
}

// Whether `pid` has ended and waits to be reaped (a zombie).
bool is_zombie(pid_t pid) {
  const std::string stat = e2e::read_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
}

// A job's manager (Slurm's scancel, a control group's kill) sends SIGTERM to every process of
// the job, a runner of its own group among them, which may end before the suite's handler runs:
// its test is cancelled with the run all the same. A runner that SIGTERM ended alone keeps its
// verdict: its test fails by the signal, and the run goes on.
TEST_F(Cancellation, ARunnerSignalledWithTheSuiteIsCancelledWithTheRun) {
  struct Row {
    const char* what;
    bool suite_too;
  };
  for (const Row& row : {Row{"the job", true}, Row{"the runner alone", false}}) {
    SCOPED_TRACE(row.what);
    const ScratchDir dir("cancel_with_the_job");
    const pid_t pid = start_in(dir, build_path("hardware_e2e_fake"),
                               {"--include-ignored", "--exact", kHost}, runner_env(dir, 600000));
    const pid_t runner = std::atoi(field(wait_for_records(dir, {"HOST"})[0], "pid").c_str());
    ASSERT_GT(runner, 0);
    ASSERT_EQ(::kill(runner, SIGTERM), 0);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!is_zombie(runner) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(is_zombie(runner));
    if (row.suite_too) {
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
    }
    const Ended ended = wait_until_ended(pid, std::chrono::seconds(30));
    const std::string out = e2e::read_text(dir / "out");
    if (row.suite_too) {
      EXPECT_EQ(ended.signal, SIGTERM);
      EXPECT_NE(out.find("note: cancelled by SIGTERM after"), std::string::npos) << out;
      EXPECT_EQ(out.find("failed with signal: 15"), std::string::npos) << out;
    } else {
      EXPECT_EQ(ended.exit_code, 101);
      EXPECT_NE(out.find("V410 host test runner failed with signal: 15 (SIGTERM)"),
                std::string::npos)
          << out;
    }
  }
}

// The pid of the child the fake runner of `key` started and recorded in `dir`.
pid_t grandchild_of(const ScratchDir& dir, const std::string& key) {
  const std::string path = dir / (key + ".grandchild");
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(path) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::atoi(field(e2e::read_text(path), "pid").c_str());
}

// Whether `pid` is gone, reaped by whoever its parent was; a process still there is killed, and
// the test fails.
void expect_gone(pid_t pid) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return;  // it came to this process, the reaper
    if (::kill(pid, 0) != 0 && errno == ESRCH) return;
    if (Clock::now() > deadline) {
      ADD_FAILURE() << pid << " outlived the test executable";
      ::kill(pid, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// What a runner starts ends with it: the time limit's and the cancellation's signals go to the
// runner's process group, what is left in it once the runner has ended receives SIGTERM, and a
// runner left running by --fail-fast has its group signalled when the test executable ends.
// The helper records the signal that ended it.
TEST_F(Cancellation, WhatARunnerStartedEndsWithItWhicheverWayItsRunEnds) {
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool cancel;
  };
  const Row rows[] = {
      {"exit status 0",
       {"--include-ignored", "--test-threads", "1", "--exact", kHost},
       {"FAKE_RUNNER_SLEEP_MS_HOST=0"},
       false},
      {"exit status 3",
       {"--include-ignored", "--test-threads", "1", "--exact", kHost},
       {"FAKE_RUNNER_SLEEP_MS_HOST=0", "FAKE_RUNNER_EXIT_HOST=3"},
       false},
      {"NAVO_RUNNER_TIMEOUT",
       {"--include-ignored", "--test-threads", "1", "--exact", kHost},
       {"NAVO_RUNNER_TIMEOUT=1"},
       false},
      {"a cancellation", {"--include-ignored", "--test-threads", "1", "--exact", kHost}, {}, true},
      {"--fail-fast",
       {"--include-ignored", "--test-threads", "2", "-Z", "unstable-options", "--fail-fast"},
       {"FAKE_RUNNER_SLEEP_MS_COMPUTE=500", "FAKE_RUNNER_EXIT_COMPUTE=3", "NAVO_BOOTSTRAP=1"},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const ScratchDir dir("runner_tree");
    auto env = runner_env(dir, 600000);
    env.push_back("FAKE_RUNNER_GRANDCHILD_MS_HOST=600000");
    env.insert(env.end(), row.env.begin(), row.env.end());
    const pid_t pid = start_in(dir, build_path("hardware_e2e_fake"), row.args, env);
    const pid_t grandchild = grandchild_of(dir, "HOST");
    ASSERT_GT(grandchild, 0);
    if (row.cancel) {
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
    }
    const Ended ended = wait_until_ended(pid, std::chrono::seconds(30));
    if (row.cancel) {
      EXPECT_EQ(ended.signal, SIGTERM);
    } else if (row.what == std::string_view("exit status 0")) {
      EXPECT_EQ(ended.exit_code, 0);
    } else {
      EXPECT_EQ(ended.exit_code, 101);
    }
    expect_gone(grandchild);
    // At the time limit and in a cancellation the group had SIGTERM with the runner, and what is
    // left of it receives SIGKILL as soon as the runner has ended (in a cancellation, once the
    // report is done): the helper may be gone before it says so.
    const std::string end_path = dir / "HOST.grandchild-end";
    if ((row.what == std::string_view("NAVO_RUNNER_TIMEOUT") || row.cancel) &&
        (!std::filesystem::exists(end_path) || e2e::read_text(end_path).empty())) {
      continue;
    }
    EXPECT_EQ(e2e::read_text(end_path), "signal: 15\n");
  }
}

// On a terminal whose foreground group is the test executable's, a runner stays in that group:
// it reads the terminal as a foreground job (a group of its own would be stopped by SIGTTIN).
// Elsewhere it leads a group of its own.
TEST(RunnerProcessGroup, OnTheTerminalsForegroundTheRunnerStaysInItAndReadsTheTerminal) {
  const ScratchDir dir("runner_group_tty");
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  auto env = e2e::base_env();
  env.insert(env.end(), {"FAKE_RUNNER_PROC=" + dir.path(), "FAKE_RUNNER_RECORD=" + dir.path()});
  const testing_support::ExecArgs exec_args(build_path("hardware_e2e_fake"),
                                            {"--include-ignored", "--exact", kHost}, env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A session of its own, with the terminal as its controlling terminal: its group is the
    // terminal's foreground group.
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(slave, fd);
    ::execve(exec_args.argv()[0], exec_args.argv(), exec_args.envp());
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ::close(slave);
  // A line, then the end of input, as an operator types them.
  const char typed[] = "typed\n\x04";
  ASSERT_EQ(::write(master, typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));
  // The terminal's output is read so that nothing waits for it.
  std::thread reader([master] {
    char buffer[4096];
    while (::read(master, buffer, sizeof buffer) > 0) {
    }
  });
  const Ended ended = wait_until_ended(pid, std::chrono::seconds(30));
  reader.join();  // the terminal's last writer is gone: its reads end
  ::close(master);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_NE(e2e::read_text(dir / "HOST.txt").find("\nstdin: typed\n"), std::string::npos)
      << e2e::read_text(dir / "HOST.txt");
  EXPECT_EQ(field(e2e::read_text(dir / "HOST.proc"), "pgid"), std::to_string(pid));

  // Without the terminal, the runner leads a group of its own.
  const ScratchDir elsewhere("runner_group_pipe");
  const e2e::ExeResult result =
      e2e::run_exe(build_path("hardware_e2e_fake"),
                   {.args = {"--include-ignored", "--exact", kHost},
                    .env = e2e::env_with({"FAKE_RUNNER_PROC=" + elsewhere.path()})});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::string record = e2e::read_text(elsewhere / "HOST.proc");
  EXPECT_EQ(field(record, "pgid"), field(record, "pid")) << record;
}

TEST_F(Cancellation, RunnersReceiveSigtermWhenTheTestExecutableIsKilledOutright) {
  const ScratchDir dir("cancel_kill");
  const pid_t pid =
      start_in(dir, build_path("hardware_e2e_fake"), kAllFourAtOnce, runner_env(dir, 60000));
  const std::vector<std::string> records = wait_for_records(dir);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(wait_until_ended(pid, std::chrono::seconds(10)).signal, SIGKILL);
  // The kernel's signal takes a moment to reach orphans that are not waited for.
  for (const std::string& record : records) {
    const pid_t runner = std::atoi(field(record, "pid").c_str());
    ASSERT_GT(runner, 0) << record;
    const Ended runner_ended = wait_until_ended(runner, std::chrono::seconds(10));
    EXPECT_EQ(runner_ended.signal, SIGTERM) << "runner " << runner;
  }
}

TEST_F(Cancellation, SignalIgnoredAtStartStaysIgnored) {
  const ScratchDir dir("cancel_ignored");
  const pid_t pid = start_in(dir, build_path("hardware_e2e_fake"), kAllFourAtOnce,
                             runner_env(dir, 1500), {.ignored = {SIGTERM}, .blocked = {}});
  const std::vector<std::string> records = wait_for_records(dir);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const Ended ended = wait_until_ended(pid, std::chrono::seconds(30));
  EXPECT_EQ(ended.exit_code, 0) << e2e::read_text(dir / "err");
  EXPECT_NE(e2e::read_text(dir / "out").find("test result: ok. 4 passed;"), std::string::npos);
  for (const std::string& record : records) {
    // SIGTERM, bit 14, passes on ignored like any disposition the test executable keeps.
    EXPECT_EQ(field(record, "SigIgn"), "0000000000004000") << record;
  }
}

// Standard output is a pipe that nobody reads. A console write that does not return during a
// cancellation is given up: the process ends by the signal long before the grace, and the report
// files are whole, with the results of the tests that finished before the pipe filled.
TEST_F(Cancellation, AStandardOutputThatNeverDrainsIsGivenUpAndTheReportFilesEndWhole) {
#ifdef E2E_THREAD_SANITIZED
  // ThreadSanitizer holds a signal for a thread in a write until the write returns, so the
  // stuck write is never cut short. Other builds judge this.
  GTEST_SKIP() << "ThreadSanitizer delays signal handlers until a blocked write returns";
#endif
  struct Row {
    const char* what;
    bool full_before_start;  // else the host case's runner fills it, after the compute case
    std::string json_tail;
  };
  const std::string suite_failed = R"("failed": 1, "ignored": 0, "measured": 0, )"
                                   R"("filtered_out": 0, "exec_time": {T} })"
                                   "\n";
  const Row rows[] = {
      {"full before the run starts", true,
       R"({ "type": "suite", "event": "started", "test_count": 4 })"
       "\n"
       R"({ "type": "suite", "event": "failed", "passed": 0, "failed": 0, "ignored": 0, )"
       R"("measured": 0, "filtered_out": 0, "exec_time": {T} })"
       "\n"},
      {"filled by a runner", false,
       R"({ "type": "test", "name": ")" + kCompute +
           R"(", "event": "ok" })"
           "\n"
           R"({ "type": "test", "event": "started", "name": ")" +
           kHost + R"(" })" + "\n" + R"({ "type": "test", "name": ")" + kHost +
           R"(", "event": "failed", "message": ")" + cancelled_note("SIGTERM", "navo-host-e2e") +
           R"(" })" + "\n" + R"({ "type": "suite", "event": "failed", "passed": 1, )" +
           suite_failed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK), 0);
    if (row.full_before_start) {
      const std::string filler(4096, 'x');
      while (::write(pipe_ends[1], filler.data(), filler.size()) > 0) {
      }
    }
    ::fcntl(pipe_ends[1], F_SETFL, 0);
    const ScratchDir dir("cancel_full");
    auto env = runner_env(dir, 60000);
    env.insert(env.end(),
               {"FAKE_RUNNER_SLEEP_MS_COMPUTE=0", "FAKE_RUNNER_MIB_HOST=4",
                "NAVO_REPORT_JUNIT=" + (dir / "r.xml"), "NAVO_REPORT_JSON=" + (dir / "r.json")});
    const pid_t pid = start_in(dir, build_path("hardware_e2e_fake"),
                               {"--include-ignored", "--test-threads", "1"}, env, {}, pipe_ends[1]);
    ::close(pipe_ends[1]);
    if (!row.full_before_start) (void)wait_for_records(dir, {"HOST"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto signalled = Clock::now();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const Ended ended = wait_until_ended(pid, std::chrono::seconds(25));
    ::close(pipe_ends[0]);
    EXPECT_EQ(ended.signal, SIGTERM);
    EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(8)) << "the grace was waited out";
    const std::string json = masked(e2e::read_text(dir / "r.json"));
    EXPECT_TRUE(json.ends_with(row.json_tail)) << json;
    EXPECT_TRUE(e2e::read_text(dir / "r.xml").ends_with("</testsuites>\n"))
        << e2e::read_text(dir / "r.xml");
    e2e::expect_json_lines_accepted(e2e::read_text(dir / "r.json"));
    if (!row.full_before_start) e2e::expect_junit_accepted(e2e::read_text(dir / "r.xml"), kHost);
  }
}

// NAVO_RUNNER_TIMEOUT: a runner still running that long after its start fails its test, and the
// run goes on with the next one.
TEST(RunnerTimeout, EndsALateRunnerWithSigtermThenSigkillAndFailsOnlyItsTest) {
  struct Row {
    const char* name;
    std::vector<std::string> extra;
    std::string ending;
  };
  const Row rows[] = {
      {"ends on SIGTERM", {}, "; it ended with signal: 15 (SIGTERM)"},
      {"ignores SIGTERM",
       {"FAKE_RUNNER_IGNORE_HOST=15"},
       ", then SIGKILL 10 seconds later; it ended with signal: 9 (SIGKILL)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> env = {"NAVO_RUNNER_TIMEOUT=1", "FAKE_RUNNER_SLEEP_MS_HOST=600000"};
    env.insert(env.end(), row.extra.begin(), row.extra.end());
    const auto result =
        e2e::run_exe(build_path("hardware_e2e_fake"),
                     {.args = {"--include-ignored", "--test-threads", "1", kHost, kCompute},
                      .env = e2e::env_with(env),
                      .timeout_seconds = 40});
    EXPECT_EQ(result.exit_code, 101) << result.err;
    EXPECT_EQ(e2e::mask_variable(result.out),
              "\nrunning 2 tests\ntest " + kCompute + " ... ok\ntest " + kHost +
                  " ... FAILED\n\nfailures:\n\n---- " + kHost + " stdout ----\n\nthread '" + kHost +
                  "' ({TID}) panicked at crates/navo-runtime/tests/hardware_e2e:18:5:\n"
                  "V410 host test runner timed out: " +
                  fake_runner("navo-host-e2e") +
                  " was still running 1 second after its start (NAVO_RUNNER_TIMEOUT=1) and "
                  "received SIGTERM" +
                  row.ending + "\n" + e2e::kBacktraceNote + "\n\nfailures:\n    " + kHost +
                  "\n\ntest result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 2 "
                  "filtered out; finished in {T}s\n\n");
  }
}

TEST(RunnerTimeout, ValuesOtherThanAPositiveWholeNumberStopTheRunBeforeAnything) {
  for (const std::string value : {"0", "-1", "1.5", "abc", "", " 5", "5s", "+0"}) {
    SCOPED_TRACE("NAVO_RUNNER_TIMEOUT=" + value);
    const ScratchDir dir("timeout_value");
    auto env = runner_env(dir, 0);
    env.push_back("NAVO_RUNNER_TIMEOUT=" + value);
    const auto result =
        e2e::run_exe(build_path("hardware_e2e_fake"), {.args = {"--include-ignored"}, .env = env});
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("\nthread 'main' (", 0), 0u) << result.err;
    EXPECT_TRUE(std::string_view(result.err)
                    .ends_with(":\nNAVO_RUNNER_TIMEOUT is `" + value +
                               "`, should be a positive whole number of seconds.\n" +
                               e2e::kBacktraceNote))
        << result.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "HOST.proc"));
  }
}

}  // namespace
