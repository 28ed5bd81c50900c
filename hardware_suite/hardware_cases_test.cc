/*
 * Runs the four hardware cases against a fake runner and checks what they raise, what lands in the
 * capture and what the runner was given. The tests steer the fake through FAKE_RUNNER_ variables,
 * call a case or run_runner through failure_of, and compare the message and location it hands
 * back. Expected texts and positions are written out here instead of being read from the launch
 * records, so a change to a record has to be repeated in the tables below. Those tables are
 * matched by index and must keep the same order.
 */
#include "hardware_suite/hardware_cases.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "hardware_suite/workspace_root.h"
#include "test_runner/capture/failure.h"
#include "tests/support/fake_runner_fixture.h"

namespace hardware_suite {
namespace {

// A separate copy of kSourcePath, so that an accidental change to the constant shows up as a
// failed comparison.
constexpr std::string_view kSource = "crates/navo-runtime/tests/hardware_e2e";

// One case as the fake runner sees it: its key, and what its failures say where.
struct CaseRow {
  void (*test)();
  std::string_view key;  // the fake runner's case key
  // Ends with a space, since the status text is appended directly: "V410 test runner failed with "
  // plus "exit status: 3".
  std::string_view failure_prefix;
  std::uint32_t failure_line;
  std::string_view launch_message;
  std::uint32_t launch_line;
};

// kLaunches and the rows of the environment test below follow this order; a new case needs an
// entry at the same index in all three.
const CaseRow kCases[] = {
    {&generated_compute_exchange_graph_runs_end_to_end, "COMPUTE", "V410 test runner failed with ",
     9, "launch single-threaded V410 test runner", 8},
    {&generated_host_exchange_graph_runs_end_to_end, "HOST", "V410 host test runner failed with ",
     18, "launch V410 host exchange test runner", 17},
    {&generated_multi_epoch_host_exchange_runs_end_to_end, "MULTI_EPOCH",
     "V410 multi-epoch host exchange test runner failed with ", 32,
     "launch multi-epoch V410 host exchange test runner", 31},
    {&generated_remote_tile_d2h_runs_end_to_end, "REMOTE_D2H",
     "V410 remote D2H test runner failed with ", 47, "launch remote-tile V410 D2H test runner", 46},
};

const RunnerLaunch* const kLaunches[] = {&kComputeExchangeLaunch, &kHostExchangeLaunch,
                                         &kMultiEpochHostExchangeLaunch, &kRemoteTileD2hLaunch};

// Failure locations are expected at column 5 and launch locations at column 10. The checks are
// non-fatal, so one run shows all the parts that differ.
void expect_at(const test_runner::TestFailure& failure, std::uint32_t line, std::uint32_t column) {
  EXPECT_EQ(failure.where().file, kSource);
  EXPECT_EQ(failure.where().line, line);
  EXPECT_EQ(failure.where().column, column);
}

using HardwareCase = FakeRunnerTest;

// The general exit code 7 would fail a case; the 0 set under the row's own key has to override it
// for the case to pass.
TEST_F(HardwareCase, PassesWhenItsRunnerExitsWithZero) {
  set("FAKE_RUNNER_EXIT", "7");
  for (const CaseRow& row : kCases) {
    SCOPED_TRACE(row.key);
    set("FAKE_RUNNER_EXIT_" + std::string(row.key), "0");
    EXPECT_FALSE(failure_of(row.test));
  }
  // A passing case must add nothing to the test's captured output.
  EXPECT_EQ(captured(), "");
}

// The fake runner fails only under the row's key, so a case that launched the wrong runner or
// with the wrong scenario variables would pass.
TEST_F(HardwareCase, ReportsHowItsRunnerEndedAtItsFailureLocation) {
  struct Ending {
    std::string_view setting, value, status;
  };
  // Covers a small and the largest exit status, then a signal whose name appears in the text and
  // one reported by number alone.
  const Ending endings[] = {{"EXIT", "3", "exit status: 3"},
                            {"EXIT", "255", "exit status: 255"},
                            {"SIGNAL", "9", "signal: 9 (SIGKILL)"},
                            {"SIGNAL", "34", "signal: 34"}};
  for (const CaseRow& row : kCases) {
    for (const Ending& ending : endings) {
      SCOPED_TRACE(std::string(row.key) + " " + std::string(ending.status));
      // For setting "EXIT" and key "HOST" this gives FAKE_RUNNER_EXIT_HOST.
      const std::string variable =
          "FAKE_RUNNER_" + std::string(ending.setting) + "_" + std::string(row.key);
      set(variable, std::string(ending.value));
      const auto failure = failure_of(row.test);
      // Cleared before the assertion, which may leave the test, and before the next ending, so
      // that an EXIT setting does not linger beside a SIGNAL one.
      unset(variable);
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->message(), std::string(row.failure_prefix) + std::string(ending.status));
      expect_at(*failure, row.failure_line, 5);
    }
  }
}

TEST_F(HardwareCase, WritesOnlyItsFailureReportIntoTheCapture) {
  set("FAKE_RUNNER_STDOUT", "runner output\n");
  set("FAKE_RUNNER_STDERR", "runner diagnostics\n");
  set("FAKE_RUNNER_EXIT", "1");
  const auto failure = failure_of(&generated_host_exchange_graph_runs_end_to_end);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), "V410 host test runner failed with exit status: 1");
  // Equality, not a search: one line of the runner's stdout or stderr in the capture would break
  // it.
  EXPECT_EQ(captured(), failure->report());
  EXPECT_TRUE(failure->report().starts_with("\nthread '"));
}

// Each record's launch message and location, with the error of a missing runner.
TEST_F(HardwareCase, ReportsAMissingRunnerAtItsLaunchLocation) {
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].key);
    // Calls run_runner directly to choose the root: the temporary directory holds no target/debug,
    // so the start fails with error 2.
    const auto failure = failure_of([&] { run_runner(*kLaunches[i], temp_dir().string()); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(),
              std::string(kCases[i].launch_message) +
                  ": Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
    expect_at(*failure, kCases[i].launch_line, 10);
  }
}

TEST_F(HardwareCase, NamesTheOsErrorOfAFailedStart) {
  namespace fs = std::filesystem;
  const fs::path runner = temp_dir() / "target/debug/navo-host-e2e";
  fs::create_directories(runner.parent_path());
  const auto write_runner = [&](std::string_view text, fs::perms perms) {
    // The temporary stream is closed at the end of this statement, so the text is on file and no
    // writer is open when the runner is started.
    std::ofstream(runner, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(runner, perms);
  };
  const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
  struct Row {
    std::string_view what;
    // Deferred because the rows rewrite the same file; preparing them all up front would leave
    // only the last state.
    std::function<std::string()> prepare;  // returns the workspace root to use
    std::string_view os_error;
  };
  const Row rows[] = {
      {"not executable",
       [&] {
         write_runner("#!/bin/sh\nexit 0\n", owner_rw);
         return temp_dir().string();
       },
       "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }"},
      {"not a program",
       [&] {
         // Executable, but with neither a "#!" line nor a binary header, so the system refuses the
         // format with error 8.
         write_runner("this is not a program\n", owner_rw | fs::perms::owner_exec);
         return temp_dir().string();
       },
       "Os { code: 8, kind: Uncategorized, message: \"Exec format error\" }"},
      {"root is a file",
       [&] {
         // The root is itself a regular file, so the joined path tries to go through it as a
         // directory and fails with error 20.
         write_runner("", owner_rw);
         return runner.string();
       },
       "Os { code: 20, kind: NotADirectory, message: \"Not a directory\" }"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string root = row.prepare();
    const auto failure = failure_of([&] { run_runner(kHostExchangeLaunch, root); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(),
              "launch V410 host exchange test runner: " + std::string(row.os_error));
    expect_at(*failure, 17, 10);
  }
}

// The record a fake runner wrote: its "argv: " and "env: " lines.
struct Record {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

Record read_record(const std::filesystem::path& file) {
  Record record;
  std::ifstream in(file);
  // A missing record does not stop here: the empty Record returned makes the later argv comparison
  // fail as well.
  EXPECT_TRUE(in) << "no record " << file;
  for (std::string line; std::getline(in, line);) {
    // 6 is the length of "argv: ", and 5 below that of "env: ".
    if (line.starts_with("argv: ")) record.argv.push_back(line.substr(6));
    if (line.starts_with("env: ")) record.env.push_back(line.substr(5));
  }
  return record;
}

// The values `name` has in `env`, in order (more than one would be a duplicate).
std::vector<std::string> values_of(const Record& record, std::string_view name) {
  std::vector<std::string> values;
  // The "=" keeps a longer variable name that starts with `name` from matching; any further "="
  // stays in the value.
  const std::string prefix = std::string(name) + "=";
  for (const std::string& entry : record.env) {
    if (entry.starts_with(prefix)) values.push_back(entry.substr(prefix.size()));
  }
  return values;
}

TEST_F(HardwareCase, HandsItsRunnerThePathAloneAndTheInheritedEnvironmentWithItsVariables) {
  using Values = std::vector<std::string>;
  set("FAKE_RUNNER_RECORD", temp_dir().string());
  set("NAVO_HOST_TEST_BYTES", "1");
  set("NAVO_HOST_TEST_TILE", "7");
  set("HARDWARE_CASE_MARKER", "a value with spaces = and more");
  struct Row {
    std::string_view runner;
    Values exchange, remote, tile, bytes;
  };
  // An inherited value survives unless the record sets it: tile "7" stays in the first three rows
  // and gives way to "1471" in the last. One-element lists also rule out the old and new value
  // both being passed.
  const Row rows[] = {
      {"navo-hardware-e2e", {}, {}, {"7"}, {"1"}},
      {"navo-host-e2e", {}, {}, {"7"}, {"1"}},
      {"navo-host-e2e", {"1"}, {}, {"7"}, {"2048"}},
      {"navo-host-e2e", {}, {"1"}, {"1471"}, {"8192"}},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].key);
    const Row& row = rows[i];
    ASSERT_FALSE(failure_of(kCases[i].test));
    const Record record = read_record(temp_dir() / (std::string(kCases[i].key) + ".txt"));
    // A single element means the runner gets its path as argument 0 and no further arguments.
    EXPECT_EQ(record.argv,
              Values{std::string(workspace_root()) + "/target/debug/" + std::string(row.runner)});
    EXPECT_EQ(values_of(record, "NAVO_HOST_TEST_EXCHANGE"), row.exchange);
    EXPECT_EQ(values_of(record, "NAVO_HOST_TEST_REMOTE_D2H"), row.remote);
    EXPECT_EQ(values_of(record, "NAVO_HOST_TEST_TILE"), row.tile);
    EXPECT_EQ(values_of(record, "NAVO_HOST_TEST_BYTES"), row.bytes);
    EXPECT_EQ(values_of(record, "HARDWARE_CASE_MARKER"), Values{"a value with spaces = and more"});
  }
}

}  // namespace
}  // namespace hardware_suite
