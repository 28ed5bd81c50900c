// Listing mode (--list) of the built hardware_e2e: the pretty and terse listings, the JUnit
// format's fallback to the pretty listing, filters and ignored modes, and the log file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_exe.h"
#include "tests/support/scratch_dir.h"

namespace {

// Declared in registry order, which the expected listings follow. The filter host_exchange matches
// both kHost and kMultiEpoch, and skipping host removes the same two.
const std::string kCompute = "generated_compute_exchange_graph_runs_end_to_end";
const std::string kHost = "generated_host_exchange_graph_runs_end_to_end";
const std::string kMultiEpoch = "generated_multi_epoch_host_exchange_runs_end_to_end";
const std::string kRemote = "generated_remote_tile_d2h_runs_end_to_end";

std::string suite() { return e2e::build_path("hardware_e2e_stand_in"); }

// Keeps the order of the names given and adds no count line, so the result is a whole terse
// listing but only the first part of a pretty one.
std::string lines(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += name + ": test\n";
  return text;
}

TEST(ListingEndToEnd, ListsTheSelectedTestsInRegistryOrder) {
  const std::string all = lines({kCompute, kHost, kMultiEpoch, kRemote});
  // A blank line separates names from the count. With nothing selected the blank line goes too,
  // and a single test is counted as "1 test".
  const std::string all_pretty = all + "\n4 tests, 0 benchmarks\n";
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> extra_env;
    std::string want;
  };
  // Being ignored does not keep a test out of a plain listing, so the first three rows agree. A
  // --format pretty after -q brings the count back, while -q alone with no match prints nothing at
  // all.
  const Row rows[] = {
      {{"--list"}, {}, all_pretty},
      {{"--list", "--ignored"}, {}, all_pretty},
      {{"--list", "--include-ignored"}, {}, all_pretty},
      {{"--list", "-Z", "unstable-options", "--format", "junit"}, {"NAVO_BOOTSTRAP=1"}, all_pretty},
      {{"--list", "--format", "terse"}, {}, all},
      {{"--list", "-q", "--format", "pretty"}, {}, all_pretty},
      {{"--list", "host_exchange"}, {}, lines({kHost, kMultiEpoch}) + "\n2 tests, 0 benchmarks\n"},
      {{"--list", "--exact", kRemote}, {}, lines({kRemote}) + "\n1 test, 0 benchmarks\n"},
      {{"--list", "--skip", "host"}, {}, lines({kCompute, kRemote}) + "\n2 tests, 0 benchmarks\n"},
      {{"--list", "nothing matches"}, {}, "0 tests, 0 benchmarks\n"},
      {{"--list", "-q", "nothing matches"}, {}, ""},
      // Listing computes no thread count and never colours.
      {{"--list", "--color", "always"}, {"NAVO_TEST_THREADS=abc", "TERM=xterm"}, all_pretty}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args) + ::testing::PrintToString(row.extra_env));
    // A fresh copy for each row, so that one row's variables do not reach the next.
    std::vector<std::string> env = e2e::base_env();
    env.insert(env.end(), row.extra_env.begin(), row.extra_env.end());
    const auto result = e2e::run_exe(suite(), {.args = row.args, .env = env});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, row.want);
    EXPECT_EQ(result.err, "");
  }
}

TEST(ListingEndToEnd, LogFileHoldsOneLinePerListedTest) {
  const testing_support::ScratchDir dir("listing_e2e");
  const std::string log = dir / "list.log";

  const auto listed = e2e::run_exe(
      suite(), {.args = {"--list", "--logfile", log, "host_exchange"}, .env = e2e::base_env()});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.out, lines({kHost, kMultiEpoch}) + "\n2 tests, 0 benchmarks\n");
  // The warning ends without a line feed, so in the failing run below the error follows it on the
  // same line.
  EXPECT_EQ(listed.err, "warning: `--logfile` is deprecated");
  // The log puts "test" before the name and has no count line.
  EXPECT_EQ(e2e::read_text(log), "test " + kHost + "\ntest " + kMultiEpoch + "\n");

  // The parent directory does not exist, so the log cannot be created, and the run ends before any
  // name is printed.
  const auto missing = e2e::run_exe(
      suite(), {.args = {"--list", "--logfile", dir / "missing/list.log"}, .env = e2e::base_env()});
  EXPECT_EQ(missing.exit_code, 101);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "warning: `--logfile` is deprecated"
            "error: io error when listing tests: Os { code: 2, kind: NotFound, message: \"No such "
            "file or directory\" }\n");
}

TEST(ListingEndToEnd, FailedWriteEndsTheListing) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ::close(pipe_fds[0]);
  // The read end is already closed, so writing the listing fails with a broken pipe (code 32)
  // instead of filling the pipe's buffer. The write end must stay open in this process until the
  // run is over.
  const auto result =
      e2e::run_exe(suite(), {.args = {"--list"}, .env = e2e::base_env(), .stdout_fd = pipe_fds[1]});
  ::close(pipe_fds[1]);
  // An ordinary exit code shows that the program handled the write error itself and was not ended
  // by SIGPIPE.
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(result.err,
            "error: io error when listing tests: Os { code: 32, kind: BrokenPipe, message: "
            "\"Broken pipe\" }\n");
}

}  // namespace
