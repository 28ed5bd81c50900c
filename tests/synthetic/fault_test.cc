// The runner under faults, seen from outside: standard output or the log file failing at each
// phase of a run or listing, thread creation failing, runner executables killed from outside or
// never ending, failures raised where nothing can catch them. Each ends with the documented
// message and exit status, and nothing is reported twice.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_exe.h"
#include "tests/support/scratch_dir.h"
#include "tests/synthetic/spawned.h"
#include "tests/synthetic/suite_run.h"
#include "tests/synthetic/synthetic_bodies.h"

namespace synthetic_test {
namespace {

using namespace std::string_literals;
using e2e::kBacktraceNote;

const std::string kBrokenPipe =
    "error: io error when listing tests: Os { code: 32, kind: BrokenPipe, message: \"Broken "
    "pipe\" }\n";
const std::string kStorageFull =
    "error: io error when listing tests: Os { code: 28, kind: StorageFull, message: \"No space "
    "left on device\" }\n";

// Four tests, one thread: the report is the same bytes on every run up to the summary.
const std::string kFourTests = "fail:1,pass:2,printfail:1";

// A pipe whose reading end is already closed, and /dev/full: writes fail at once.
struct DeadOutputs {
  int closed_pipe = -1;
  int full = -1;
  DeadOutputs() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      ::close(fds[0]);
      closed_pipe = fds[1];
    }
    full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  }
  ~DeadOutputs() {
    ::close(closed_pipe);
    ::close(full);
  }
};

struct Format {
  const char* label;
  std::vector<std::string> args;
};

const Format kRunFormats[] = {
    {"pretty", {}},
    {"terse", {"-q"}},
    {"json", {"-Z", "unstable-options", "--format", "json"}},
    {"junit", {"-Z", "unstable-options", "--format", "junit"}},
};

const Format kListFormats[] = {
    {"pretty listing", {"--list"}},
    {"terse listing", {"--list", "-q"}},
    {"json listing", {"--list", "-Z", "unstable-options", "--format", "json"}},
};

TEST(OutputFaults, DeadStandardOutputEndsTheRunOrListingAtItsFirstWrite) {
  DeadOutputs dead;
  ASSERT_GE(dead.closed_pipe, 0);
  ASSERT_GE(dead.full, 0);
  std::vector<Format> formats(std::begin(kRunFormats), std::end(kRunFormats));
  formats.insert(formats.end(), std::begin(kListFormats), std::end(kListFormats));
  for (const Format& format : formats) {
    for (const auto& [fd, want] :
         {std::pair{dead.closed_pipe, kBrokenPipe}, std::pair{dead.full, kStorageFull}}) {
      SCOPED_TRACE(format.label + " "s + want);
      const auto result =
          e2e::run_exe(synthetic_suite(), {.args = with(format.args, {"--test-threads", "1"}),
                                           .env = synthetic_env(kFourTests, {"NAVO_BOOTSTRAP=1"}),
                                           .stdout_fd = fd});
      EXPECT_EQ(result.exit_code, 101);
      // The error line alone: no test ran, so no failure report either.
      EXPECT_EQ(result.err, want);
    }
  }
}

// A phase of a run: the text that its first write begins with, per format (pretty, terse, json,
// junit; null where the format writes nothing in that phase, or a single character), and how many
// bytes of that write get through before it fails.
struct Phase {
  const char* label;
  const char* first_write[4];
  std::size_t passes;
};

const Phase kPhases[] = {
    {"run start",
     {"\nrunning 4 tests\n", "\nrunning 4 tests\n", "{ \"type\": \"suite\", \"event\": \"started\"",
      "<?xml"},
     0},
    {"run start, cut inside the first line",
     {"\nrunning 4 tests\n", "\nrunning 4 tests\n", "{ \"type\": \"suite\", \"event\": \"started\"",
      "<?xml"},
     5},
    // After the first test's result: the second test's start, or the terse report's next result.
    {"mid-run",
     {"test pass_00000 ... ", ".",
      "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"pass_00000\"", nullptr},
     0},
    {"mid-run, cut inside a line",
     {"test pass_00000 ... ", nullptr,
      "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"pass_00000\"", nullptr},
     3},
    {"summary",
     {"\nfailures:\n", "\nfailures:\n", "{ \"type\": \"suite\", \"event\": \"failed\"",
      "<testsuites>"},
     0},
    {"summary, cut inside it",
     {"\nfailures:\n", "\nfailures:\n", "{ \"type\": \"suite\", \"event\": \"failed\"",
      "<testsuites>"},
     9},
};

TEST(OutputFaults, FailedWriteAtEachPhaseLeavesWhatCameBeforeAndEndsWithTheError) {
  for (std::size_t format = 0; format < std::size(kRunFormats); ++format) {
    const auto args = with(kRunFormats[format].args, {"--test-threads", "1"});
    const auto env = synthetic_env(kFourTests, {"NAVO_BOOTSTRAP=1"});
    const auto whole = e2e::run_exe(synthetic_suite(), {.args = args, .env = env});
    ASSERT_EQ(whole.exit_code, 101) << kRunFormats[format].label << whole.err;
    for (std::size_t row = 0; row < std::size(kPhases); ++row) {
      const Phase& phase = kPhases[row];
      const char* first_write = phase.first_write[format];
      if (first_write == nullptr) continue;
      // A full disk and a closed reader take the same path; the rows alternate between them.
      const auto [code, want] =
          (format + row) % 2 == 0 ? std::pair{"28", kStorageFull} : std::pair{"32", kBrokenPipe};
      SCOPED_TRACE(kRunFormats[format].label + " at "s + phase.label + ", errno " + code);
      const std::size_t at = whole.out.find(first_write);
      ASSERT_NE(at, std::string::npos);
      const auto result = e2e::run_exe(
          synthetic_suite(),
          {.args = args,
           .env =
               with(env, with(shim_env(), {"FAULT_SHIM_STDOUT_FAIL_AT="s + first_write,
                                           "FAULT_SHIM_STDOUT_PASS=" + std::to_string(phase.passes),
                                           "FAULT_SHIM_STDOUT_ERRNO="s + code}))});
      EXPECT_EQ(result.exit_code, 101);
      EXPECT_EQ(result.err, want);
      // What was written before stays, and nothing comes after: no line twice, no summary.
      EXPECT_EQ(e2e::mask_variable(result.out),
                e2e::mask_variable(whole.out.substr(0, at + phase.passes)));
    }
  }
}

TEST(OutputFaults, FailedWriteInTheMiddleOfAListingEndsIt) {
  // Enough tests that the listing takes many writes; the write that fails is the 1000th line.
  for (const Format& format : kListFormats) {
    SCOPED_TRACE(format.label);
    const auto env = synthetic_env("pass:3000", {"NAVO_BOOTSTRAP=1"});
    const auto whole = e2e::run_exe(synthetic_suite(), {.args = format.args, .env = env});
    ASSERT_EQ(whole.exit_code, 0);
    std::size_t limit = 0;
    for (int line = 0; line < 1000; ++line) limit = whole.out.find('\n', limit) + 1;
    const auto result = e2e::run_exe(
        synthetic_suite(),
        {.args = format.args,
         .env = with(env, with(shim_env(), {"FAULT_SHIM_STDOUT_LIMIT=" + std::to_string(limit)}))});
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(result.err, kStorageFull);
    EXPECT_EQ(result.out, whole.out.substr(0, limit));
  }
}

TEST(OutputFaults, ReaderClosingThePipeWhileATestRunsEndsTheRunAtTheNextWrite) {
  // block_00000 runs until its standard input ends; meanwhile the reader goes away.
  for (const Format& format : kRunFormats) {
    SCOPED_TRACE(format.label);
    Spawned run(synthetic_suite(), {.args = with(format.args, {"--test-threads", "1"}),
                                    .env = synthetic_env("block:1,pass:1", {"NAVO_BOOTSTRAP=1"}),
                                    .stdin_pipe = true,
                                    .timeout = std::chrono::seconds(60)});
    const std::string started = format.label == "json"s     ? "\"name\": \"block_00000\" }\n"
                                : format.label == "pretty"s ? "test block_00000 ... "
                                : format.label == "terse"s  ? "running 2 tests\n"
                                                            : "?>";
    ASSERT_TRUE(run.read_until(started)) << run.out();
    run.close_stdout();
    run.close_stdin();
    const Ended ended = run.wait();
    EXPECT_EQ(ended.exit_code, 101);
    EXPECT_EQ(ended.err, kBrokenPipe);
  }
}

TEST(OutputFaults, ReaderClosingThePipeDuringTheSummaryEndsTheRun) {
  // One failing test that captured 1 MiB: its output fills the pipe while the summary is written.
  for (const Format& format : {kRunFormats[0], kRunFormats[1], kRunFormats[3]}) {
    SCOPED_TRACE(format.label);
    Spawned run(
        synthetic_suite(),
        {.args = format.args,
         .env = synthetic_env("printfail:1", {"NAVO_BOOTSTRAP=1", "SYNTHETIC_PRINT_BYTES=1048576"}),
         .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(run.read_until(format.label == "junit"s ? "<testsuites>" : "\nfailures:\n"));
    run.close_stdout();
    const Ended ended = run.wait();
    EXPECT_EQ(ended.exit_code, 101);
    EXPECT_EQ(ended.err, kBrokenPipe);
  }
}

TEST(LogFileFaults, LogThatCannotBeWrittenEndsTheRunOrListing) {
  const testing_support::ScratchDir dir("log_fault");
  const std::string is_a_directory =
      "error: io error when listing tests: Os { code: 21, kind: IsADirectory, message: \"Is a "
      "directory\" }\n";
  struct Row {
    const char* label;
    std::vector<std::string> args;
    std::string want_out;
    std::string want_err;
  };
  const Row rows[] = {
      // Created; the first log line fails: in a run it precedes the first result's report, in a
      // listing it follows the first listed line.
      {"run, log on /dev/full",
       {"--logfile", "/dev/full"},
       "\nrunning 4 tests\ntest fail_00000 ... ",
       kStorageFull},
      {"listing, log on /dev/full",
       {"--list", "--logfile", "/dev/full"},
       "fail_00000: test\n",
       kStorageFull},
      // Never created: nothing at all is written.
      {"run, log is a directory", {"--logfile", dir.path()}, "", is_a_directory},
      {"listing, log is a directory", {"--list", "--logfile", dir.path()}, "", is_a_directory},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const auto result = e2e::run_exe(
        synthetic_suite(),
        {.args = with(row.args, {"--test-threads", "1"}), .env = synthetic_env(kFourTests)});
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(result.out, row.want_out);
    EXPECT_EQ(result.err, "warning: `--logfile` is deprecated" + row.want_err);
  }
}

TEST(ThreadFaults, AtTheThreadLimitTestsRunOnTheMainThread) {
  // Every creation of a test thread fails with EAGAIN: each test runs on the calling thread, and
  // its failure report names that thread.
  const auto result = e2e::run_exe(synthetic_suite(),
                                   {.args = {"--test-threads", "4"},
                                    .env = with(synthetic_env("fail:2,pass:1"),
                                                with(shim_env(), {"FAULT_SHIM_THREAD_ERRNO=11"}))});
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(result.err, "");
  const std::string report =
      "\nthread 'main' ({TID}) panicked at tests/synthetic/synthetic_bodies.cc:1:1:\n"
      "synthetic failure of main\n";
  EXPECT_EQ(e2e::mask_variable(result.out),
            "\nrunning 3 tests\n"
            "test fail_00000 ... FAILED\n"
            "test fail_00001 ... FAILED\n"
            "test pass_00000 ... ok\n"
            "\nfailures:\n\n"
            "---- fail_00000 stdout ----\n" +
                report + kBacktraceNote +
                "\n"
                "---- fail_00001 stdout ----\n" +
                report +
                "\n"
                "\nfailures:\n    fail_00000\n    fail_00001\n"
                "\ntest result: FAILED. 1 passed; 2 failed; 0 ignored; 0 measured; 0 filtered out; "
                "finished in {T}s\n\n");
}

TEST(ThreadFaults, OtherThreadCreationErrorsStopTheRunnerWithAFailureReport) {
  struct Row {
    const char* errno_text;
    std::string error;
  };
  const Row rows[] = {
      {"12", "Os { code: 12, kind: OutOfMemory, message: \"Cannot allocate memory\" }"},
      {"1", "Os { code: 1, kind: PermissionDenied, message: \"Operation not permitted\" }"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    const auto result = e2e::run_exe(
        synthetic_suite(),
        {.args = {"--test-threads", "1"},
         .env = with(synthetic_env("pass:2"),
                     with(shim_env(), {"FAULT_SHIM_THREAD_ERRNO="s + row.errno_text}))});
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(result.out, "\nrunning 2 tests\ntest pass_00000 ... ");
    const std::regex want("\nthread 'main' \\([0-9]+\\) panicked at [^\n]+:[0-9]+:[0-9]+:\n" +
                          std::regex_replace("failed to spawn thread to run test: " + row.error,
                                             std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)") +
                          "\n" + kBacktraceNote);
    EXPECT_TRUE(std::regex_match(result.err, want)) << result.err;
  }
}

// The processes whose parent is `parent`, by /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read (ESRCH): getline leaves the text empty
    // instead of throwing, and the process is passed over.
    std::ifstream stat("/proc/" + name + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t comm_end = text.rfind(')');
    if (comm_end == std::string::npos) continue;
    std::istringstream rest(text.substr(comm_end + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  ::closedir(proc);
  return children;
}

TEST(RunnerFaults, RunnerThatNeverEndsHoldsOnlyItsOwnTestUntilKilledFromOutside) {
  // The compute runner sleeps for ten minutes; the other three finish and are reported while it
  // runs. Killed from outside, it fails its own test with the signal.
  Spawned run(e2e::build_path("hardware_e2e_fake"),
              {.args = {"--include-ignored", "--test-threads", "4"},
               .env = with(e2e::base_env(), {"FAKE_RUNNER_SLEEP_MS_COMPUTE=600000"}),
               .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(run.read_until("test generated_remote_tile_d2h_runs_end_to_end ... ok\n"))
      << run.out();
  EXPECT_TRUE(run.read_until("test generated_multi_epoch_host_exchange_runs_end_to_end ... ok\n"));
  EXPECT_TRUE(run.read_until("test generated_host_exchange_graph_runs_end_to_end ... ok\n"));
  EXPECT_EQ(run.out().find("generated_compute"), std::string::npos) << run.out();
  const std::vector<pid_t> runners = children_of(run.pid());
  for (const pid_t runner : runners) EXPECT_EQ(::kill(runner, SIGKILL), 0);
  ASSERT_EQ(runners.size(), 1u);
  const Ended ended = run.wait();
  EXPECT_EQ(ended.exit_code, 101);
  EXPECT_EQ(ended.err, "");
  const std::string out = e2e::mask_variable(run.out());
  EXPECT_EQ(count_of(out, " ... "), 4u) << out;
  EXPECT_NE(out.find("test generated_compute_exchange_graph_runs_end_to_end ... FAILED\n"
                     "\nfailures:\n\n"
                     "---- generated_compute_exchange_graph_runs_end_to_end stdout ----\n"
                     "\nthread 'generated_compute_exchange_graph_runs_end_to_end' ({TID}) panicked "
                     "at crates/navo-runtime/tests/hardware_e2e:9:5:\n"
                     "V410 test runner failed with signal: 9 (SIGKILL)\n" +
                     kBacktraceNote),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\ntest result: FAILED. 3 passed; 1 failed; 0 ignored; 0 measured; 0 "
                     "filtered out; finished in {T}s\n\n"),
            std::string::npos)
      << out;
}

TEST(UncatchableFailure, RaisedOnAThreadATestStartedAbortsAfterTheGuardWroteItsOutput) {
  struct Row {
    const char* label;
    std::vector<std::string> args;
    std::string want_out;
  };
  const std::string name = "raiseonthread_00000";
  const Row rows[] = {
      // The guard writes the test's captured output to standard output, then the report.
      {"capture on",
       {"--test-threads", "1"},
       "\nrunning 1 test\ntest " + name + " ... " + name + " before the failure\n"},
      {"capture on, several threads",
       {"--test-threads", "3"},
       "\nrunning 1 test\n" + name + " before the failure\n"},
      // Printed straight away; the report follows on standard error, and nothing after it.
      {"capture off",
       {"--no-capture", "--test-threads", "1"},
       "\nrunning 1 test\ntest " + name + " ... " + name + " before the failure\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const auto result = e2e::run_exe(synthetic_suite(),
                                     {.args = row.args, .env = synthetic_env("raiseonthread:1")});
    EXPECT_EQ(result.signal, SIGABRT);
    EXPECT_EQ(result.out, row.want_out);
    EXPECT_EQ(e2e::mask_variable(result.err),
              "\nthread '<unnamed>' ({TID}) panicked at tests/synthetic/synthetic_bodies.cc:4:1:\n"
              "raised on a thread started by " +
                  name + "\n" + kBacktraceNote);
  }
}

TEST(UncatchableFailure, NothingReachesStandardOutputAfterTheGuardStarts) {
  // printraise_00000 captured 1 MiB before the uncatchable failure; while the guard writes it to a
  // pipe nobody reads, block_00000 finishes. Its result line must not reach standard output: the
  // guard holds standard output until the process aborts.
  const std::string name = "printraise_00000";
  Spawned run(synthetic_suite(),
              {.args = {"--test-threads", "2"},
               .env = synthetic_env("block:1,printraise:1", {"SYNTHETIC_PRINT_BYTES=1048576"}),
               .stdin_pipe = true,
               .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(run.read_until(synthetic::print_line(name, 0, 0)));
  run.close_stdin();
  // Gives the run loop time to handle block_00000's result while the pipe is full.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Ended ended = run.wait();
  EXPECT_EQ(ended.signal, SIGABRT);
  synthetic::settings().print_bytes = 1048576;
  std::string want = "\nrunning 2 tests\n";
  const std::size_t lines = synthetic::lines_per_thread(1048576, 1);
  for (std::size_t seq = 0; seq < lines; ++seq) want += synthetic::print_line(name, 0, seq);
  EXPECT_TRUE(run.out() == want) << "block_00000 appears at " << run.out().find("test block_00000")
                                 << " of " << run.out().size() << " bytes";
  EXPECT_EQ(e2e::mask_variable(ended.err),
            "\nthread '<unnamed>' ({TID}) panicked at tests/synthetic/synthetic_bodies.cc:4:1:\n"
            "raised on a thread started by " +
                name + "\n" + kBacktraceNote);
}

}  // namespace
}  // namespace synthetic_test
