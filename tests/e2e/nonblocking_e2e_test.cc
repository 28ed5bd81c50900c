// Standard output on a pipe that the parent made non-blocking (and so the test executable too,
// since both share the open pipe), read slowly: every byte must arrive, and the run must end as
// it does on an ordinary pipe. The synthetic suite prints megabytes through the reports and,
// without capture, straight from its tests.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_exe.h"

namespace {

// Runs `path` with standard output on a non-blocking pipe of one page, which a reader drains in
// small pieces after a pause, so that the pipe is full again and again. The result's `out`
// holds what the reader got.
e2e::ExeResult run_on_slow_nonblocking_pipe(const std::string& path, std::vector<std::string> args,
                                            std::vector<std::string> env) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed: " << errno;
    return {};
  }
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  EXPECT_EQ(::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
  std::string got;
  std::thread reader([&got, fd = ends[0]] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char piece[2048];
    for (std::size_t reads = 0;; ++reads) {
      const ssize_t n = ::read(fd, piece, sizeof piece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      got.append(piece, static_cast<std::size_t>(n));
      if (reads % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  e2e::ExeResult result =
      e2e::run_exe(path, {.args = std::move(args), .env = std::move(env), .stdout_fd = ends[1]});
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  result.out = std::move(got);
  return result;
}

TEST(NonBlockingStandardOutput, EveryByteArrivesAndTheRunEndsAsOnABlockingPipe) {
  const std::string suite = e2e::build_path("synthetic_suite");
  ASSERT_TRUE(std::filesystem::exists(suite)) << suite << " is not built";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string tests;
  };
  const Row rows[] = {
      {"pretty report of failures with their output", {}, "printfail:6"},
      {"terse report with the output of passing tests",
       {"--format", "terse", "--show-output"},
       "print:6"},
      {"JSON lines longer than the pipe",
       {"-Z", "unstable-options", "--format", "json"},
       "printfail:6"},
      {"tests printing without capture", {"--no-capture"}, "print:6"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--test-threads", "1"});
    std::vector<std::string> env = e2e::base_env();
    env.insert(env.end(),
               {"NAVO_BOOTSTRAP=1", "SYNTHETIC_TESTS=" + row.tests, "SYNTHETIC_PRINT_BYTES=65536"});
    const e2e::ExeResult blocking = e2e::run_exe(suite, {.args = args, .env = env});
    const e2e::ExeResult nonblocking = run_on_slow_nonblocking_pipe(suite, args, env);
    ASSERT_GT(blocking.out.size(), std::size_t{64} << 10) << "the run prints too little";
    EXPECT_EQ(nonblocking.exit_code, blocking.exit_code) << nonblocking.err.substr(0, 2000);
    EXPECT_EQ(nonblocking.signal, 0);
    // Not EXPECT_EQ: a difference of megabytes would drown the log.
    const std::string got = e2e::mask_variable(nonblocking.out);
    const std::string want = e2e::mask_variable(blocking.out);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "standard output differs from the run on a blocking pipe";
    EXPECT_TRUE(e2e::mask_variable(nonblocking.err) == e2e::mask_variable(blocking.err))
        << nonblocking.err.substr(0, 2000);
  }
}

}  // namespace
