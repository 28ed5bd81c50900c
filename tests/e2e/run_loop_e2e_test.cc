// The run loop seen from outside: thread-count settings, fail-fast, and which failure report
// carries the backtrace note.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_exe.h"

namespace {

using e2e::env_with;
using e2e::kBacktraceNote;

const std::string kHost = "generated_host_exchange_graph_runs_end_to_end";

// The child inherits nothing from the test's own environment, so each variable that a case depends
// on must be in `extra_env`.
e2e::ExeResult run_fake(std::vector<std::string> args, std::vector<std::string> extra_env) {
  return e2e::run_exe(e2e::build_path("hardware_e2e_fake"),
                      {.args = std::move(args), .env = env_with(std::move(extra_env))});
}

TEST(ThreadCountSetting, InvalidValuesStopTheRunBeforeAnyOutput) {
  // The empty string is a case of its own: the variable is set but has no value, which differs
  // from leaving it out.
  for (const std::string value : {"0", "-1", "", "abc"}) {
    SCOPED_TRACE("NAVO_TEST_THREADS=" + value);
    const auto result = run_fake({}, {"NAVO_TEST_THREADS=" + value});
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(result.out, "");
    // Masking comes first because the thread id varies in length; with `{TID}` in its place the
    // expected prefix is exactly 28 characters.
    EXPECT_EQ(e2e::mask_variable(result.err).substr(0, 28), "\nthread 'main' ({TID}) panic");
    EXPECT_NE(
        result.err.find(":\nNAVO_TEST_THREADS is `" + value + "`, should be a positive integer.\n"),
        std::string::npos)
        << result.err;
  }
}

// "abc" ends the run with 101 in the test above, so exit code 0 with it here shows that the
// setting was not consulted. The first row has no such argument and shows that a leading plus sign
// is accepted.
TEST(ThreadCountSetting, IsReadOnlyWhenNeeded) {
  struct Row {
    const char* label;
    std::vector<std::string> args;
    std::string value;
  };
  const Row rows[] = {
      {"a valid value", {}, "+3"},
      {"--test-threads given", {"--test-threads", "2"}, "abc"},
      {"listing mode", {"--list"}, "abc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const auto result = run_fake(row.args, {"NAVO_TEST_THREADS=" + row.value});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
  }
}

// One thread runs the tests one after another, so nothing else is under way when the failure is
// handled.
TEST(FailFast, StartsNoTestAfterTheFirstFailureIsHandled) {
  const auto result = run_fake(
      {"-Z", "unstable-options", "--fail-fast", "--include-ignored", "--test-threads", "1"},
      {"NAVO_BOOTSTRAP=1", "FAKE_RUNNER_EXIT_HOST=4"});
  EXPECT_EQ(result.exit_code, 101);
  const std::string out = e2e::mask_variable(result.out);
  // Each result line has one " ... ", so two of them match the one pass and one failure in the
  // summary; tests that never started leave no line and aren't counted as ignored or filtered out.
  EXPECT_EQ(e2e::count_of(out, " ... "), 2u) << out;
  EXPECT_NE(out.find("test " + kHost + " ... FAILED\n"), std::string::npos) << out;
  EXPECT_NE(out.find("test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 "
                     "filtered out; finished in {T}s\n\n"),
            std::string::npos)
      << out;
}

// Four failures must yield a single note. Counting over the whole output, instead of looking in
// one particular report, keeps the check independent of which of the two threads fails first.
TEST(FailureReports, OnlyTheFirstOfTheProcessCarriesTheBacktraceNote) {
  const auto result =
      run_fake({"--include-ignored", "--test-threads", "2"}, {"FAKE_RUNNER_EXIT=1"});
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(e2e::count_of(result.out, ") panicked at crates/navo-runtime/tests/hardware_e2e:"), 4u);
  EXPECT_EQ(e2e::count_of(result.out, kBacktraceNote), 1u) << result.out;
}

TEST(FailureReports, BacktraceSettingReplacesTheNoteWithABacktrace) {
  for (const std::string value : {"1", "full"}) {
    SCOPED_TRACE(value);
    const auto result = run_fake({"--include-ignored", "generated_host"},
                                 {"FAKE_RUNNER_EXIT=1", "NAVO_BACKTRACE=" + value});
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(e2e::count_of(result.out, kBacktraceNote), 0u);
    // Matching across the line breaks checks that the backtrace directly follows the failure
    // message and starts at frame 0, for both values.
    EXPECT_NE(result.out.find("failed with exit status: 1\nstack backtrace:\n  0: "),
              std::string::npos)
        << result.out;
  }
}

}  // namespace
