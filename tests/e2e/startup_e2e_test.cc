// Process start-up and the entry's exit statuses, seen from outside.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/e2e/run_exe.h"
#include "tests/support/scratch_dir.h"

namespace {

using e2e::base_env;
using e2e::build_path;
using e2e::run_exe;

// The second argument is split into two literals because a hex escape takes in every hex digit
// that follows: written together, \xfe and the letter b would form one escape.
TEST(Startup, ArgumentThatIsNotUtf8StopsTheProcessBeforeParsing) {
  // The invalid argument comes after an option that would otherwise be rejected first.
  const auto result = run_exe(build_path("hardware_e2e_stand_in"), {.args = {"--nope",
                                                                             "a\xff\xfe"
                                                                             "b\xc3\xa9\"x"},
                                                                    .env = base_env()});
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(result.out, "");
  // The match stops at the parenthesis, so the text between it and the colon is left open.
  EXPECT_NE(result.err.find("\nthread 'main' ("), std::string::npos) << result.err;
  // Only the invalid bytes FF and FE appear as hex escapes; the valid pair C3 A9 comes through
  // unchanged, and the quote gains a backslash.
  EXPECT_NE(result.err.find(":\nargument is not valid Unicode: \"a\\xFF\\xFEb\xc3\xa9\\\"x\"\n"),
            std::string::npos)
      << result.err;
}

TEST(Startup, ExitStatusFollowsWhatHappened) {
  struct Row {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> extra_env;
    int want;
  };
  // Help wins over a thread count of 0, which alone is rejected with 101. A runner exiting with 3
  // also gives 101, so its own code is not passed on.
  const Row rows[] = {
      {"default run", {}, {}, 0},
      {"help", {"--help", "--test-threads", "0"}, {}, 0},
      {"listing", {"--list"}, {}, 0},
      {"rejected command line", {"--test-threads", "0"}, {}, 101},
      {"failing test", {"--include-ignored", "generated_host"}, {"FAKE_RUNNER_EXIT=3"}, 101},
      {"passing test", {"--include-ignored", "generated_host"}, {}, 0},
      {"invalid setting", {}, {"NAVO_TEST_THREADS=0"}, 101},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A fresh copy for each row keeps one row's extra variables out of the next.
    auto env = base_env();
    env.insert(env.end(), row.extra_env.begin(), row.extra_env.end());
    const auto result = run_exe(build_path("hardware_e2e_fake"), {.args = row.args, .env = env});
    EXPECT_EQ(result.exit_code, row.want) << result.err;
  }
}

TEST(Startup, ClosedStandardDescriptorsAreReopenedOnDevNull) {
  // With descriptor 1 closed, the log file must not take its place: the report goes to
  // /dev/null and the log holds its own lines only.
  const testing_support::ScratchDir dir("startup");
  const std::string log = dir / "run.log";
  // The shell receives the executable as $0 and the log as $1, so neither path needs quoting
  // inside the script. Because exec replaces the shell, the executable inherits the closed
  // descriptors and its own exit status is the one checked. An open takes the lowest free
  // descriptor, which could be 1 here.
  const auto result = run_exe("/bin/sh", {.args = {"-c", "exec \"$0\" --logfile \"$1\" 1>&- 2>&-",
                                                   build_path("hardware_e2e_stand_in"), log},
                                          .env = base_env()});
  EXPECT_EQ(result.exit_code, 0);
  const std::string reason = "ignored: requires exclusive access to a physical V410 ";
  // Comparing the whole file means a single stray report line fails the test.
  EXPECT_EQ(e2e::read_text(log), reason + "generated_compute_exchange_graph_runs_end_to_end\n" +
                                     reason + "generated_host_exchange_graph_runs_end_to_end\n" +
                                     reason +
                                     "generated_multi_epoch_host_exchange_runs_end_to_end\n" +
                                     reason + "generated_remote_tile_d2h_runs_end_to_end\n");
}

}  // namespace

namespace {

// The hardware suite is built without the standard C++ streams, whose routing into the capture
// only the suites that print through them link; an executable that has the streams without the
// routing does not build: the build's check removes it and fails, saying why.
TEST(StreamRouting, OnlyASuiteWithoutTheStreamsBuildsWithoutTheirRouting) {
  struct Row {
    const char* built;  // a built executable, checked as a copy
    bool passes;
  };
  const Row rows[] = {{"hardware_e2e", true},
                      {"hardware_e2e_stand_in", true},
                      {"synthetic_suite", false},
                      {"output_suite", false}};
  const testing_support::ScratchDir dir("stream_routing");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.built);
    const std::string copy = dir / row.built;
    const e2e::ExeResult copied =
        run_exe("/bin/cp", {.args = {build_path(row.built), copy}, .env = base_env()});
    ASSERT_EQ(copied.exit_code, 0) << copied.err;
    const e2e::ExeResult checked =
        run_exe(NAVO_CMAKE,
                {.args = {"-DNM=" NAVO_NM, "-DFILE=" + copy, "-DTARGET=" + std::string(row.built),
                          "-P", e2e::source_path("cmake/check_stream_routing.cmake")},
                 .env = base_env()});
    EXPECT_EQ(checked.exit_code == 0, row.passes) << checked.err;
    EXPECT_EQ(::access(copy.c_str(), F_OK) == 0, row.passes);
    if (!row.passes) {
      EXPECT_NE(checked.err.find("does not link navo_stream_routing"), std::string::npos)
          << checked.err;
    }
  }
}

}  // namespace
