// The test executable at the edges of its process: started from a parent with odd signal state,
// cancelled by a signal or killed outright while runner executables run, and writing its help to
// a full device. Runner executables are the fake runner, which records its pid and its signal
// state (FAKE_RUNNER_PROC) before it sleeps.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_exe.h"
#include "tests/support/piped_child.h"
#include "tests/support/scratch_dir.h"

namespace {

using e2e::base_env;
using e2e::build_path;
using testing_support::ScratchDir;

constexpr const char* kCaseKeys[] = {"COMPUTE", "HOST", "MULTI_EPOCH", "REMOTE_D2H"};

// How the parent leaves the signal state that the test executable inherits.
struct ParentSignals {
  std::vector<int> ignored;
  std::vector<int> blocked;
};

// Starts `path` with `args` and exactly `env`, standard input on /dev/null and standard output
// and error in the files "out" and "err" of `dir` (files, not pipes: a runner executable that
// outlives the test executable must not hold up the test). Returns the pid, or -1. Forked
// by hand: spawning can block signals in the child, but cannot leave them ignored.
pid_t start_in(const ScratchDir& dir, const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const ParentSignals& parent = {}) {
  const testing_support::ExecArgs exec_args(path, args, env);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int signal : parent.blocked) sigaddset(&blocked, signal);
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (const int signal : parent.ignored) ::sigaction(signal, &ignore, nullptr);
    ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(path.c_str(), exec_args.argv(), exec_args.envp());
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  ::close(err);
  if (pid < 0) ADD_FAILURE() << "fork failed";
  return pid;
}

struct Ended {
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal killed it
};

Ended ended_from(int status) {
  Ended ended;
  if (WIFEXITED(status)) ended.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  return ended;
}

// Waits for the child `pid` to end; after `limit` it is killed and the test fails.
Ended wait_until_ended(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) return ended_from(status);
    if (waited < 0) {
      ADD_FAILURE() << "waitpid " << pid << " failed";
      return {};
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << pid << " did not end within " << limit.count() << " s";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The ".proc" record of each of the four runner executables, once all four exist.
std::vector<std::string> wait_for_records(const ScratchDir& dir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::string> records;
  for (const char* key : kCaseKeys) {
    const std::string path = dir / (std::string(key) + ".proc");
    struct stat info {};
    while (::stat(path.c_str(), &info) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    records.push_back(e2e::read_text(path));
  }
  return records;
}

// The value after "name:" on its line of a record, without the tab.
std::string field(const std::string& record, std::string_view name) {
  const std::size_t at = record.find(std::string(name) + ":");
  if (at == std::string::npos) return "";
  std::size_t begin = at + name.size() + 1;
  while (begin < record.size() && (record[begin] == '\t' || record[begin] == ' ')) ++begin;
  return record.substr(begin, record.find('\n', begin) - begin);
}

// The environment of a run of all four cases, each runner executable recording itself in `dir`
// and then sleeping `sleep_ms`.
std::vector<std::string> runner_env(const ScratchDir& dir, int sleep_ms) {
  auto env = base_env();
  env.push_back("FAKE_RUNNER_PROC=" + dir.path());
  env.push_back("FAKE_RUNNER_SLEEP_MS=" + std::to_string(sleep_ms));
  return env;
}

const std::vector<std::string> kAllFourAtOnce = {"--include-ignored", "--test-threads", "4"};

TEST(ProcessEdges, HostileParentSignalStateNeitherFailsTestsNorReachesRunners) {
  // SIGCHLD ignored makes the system reap children on its own; blocked signals and ignored
  // SIGCHLD would pass on to the runners. SIGHUP ignored (as under nohup) must stay ignored.
  const ScratchDir dir("hostile_parent");
  const pid_t pid =
      start_in(dir, build_path("hardware_e2e_fake"), kAllFourAtOnce, runner_env(dir, 0),
               {.ignored = {SIGCHLD, SIGHUP}, .blocked = {SIGPIPE, SIGINT, SIGTERM}});
  const Ended ended = wait_until_ended(pid, std::chrono::seconds(60));
  const std::string out = e2e::read_text(dir / "out");
  EXPECT_EQ(ended.exit_code, 0) << out << e2e::read_text(dir / "err");
  EXPECT_NE(out.find("test result: ok. 4 passed; 0 failed;"), std::string::npos) << out;
  const std::vector<std::string> records = wait_for_records(dir);
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(kCaseKeys[i]);
    EXPECT_EQ(field(records[i], "SigBlk"), "0000000000000000") << records[i];
    EXPECT_EQ(field(records[i], "SigIgn"), "0000000000000001") << records[i];  // SIGHUP alone
  }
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
      EXPECT_EQ(ended_from(status).signal, signal) << "runner " << runner;
    }
  }
};

TEST_F(Cancellation, SignalEndsRunnersFirstThenTheTestExecutableBySameSignal) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    const ScratchDir dir("cancel");
    const pid_t pid =
        start_in(dir, build_path("hardware_e2e_fake"), kAllFourAtOnce, runner_env(dir, 60000));
    const std::vector<std::string> records = wait_for_records(dir);
    ASSERT_EQ(::kill(pid, signal), 0);
    const Ended ended = wait_until_ended(pid, std::chrono::seconds(30));
    EXPECT_EQ(ended.signal, signal);
    expect_runners_ended_by(records, SIGTERM);
    // The cancelled runners' ends are not reported as failures.
    const std::string out = e2e::read_text(dir / "out");
    EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
  }
}

TEST_F(Cancellation, RunnerIgnoringSigtermIsKilledAfterTheGraceAndASecondSignalChangesNothing) {
  const ScratchDir dir("cancel_grace");
  auto env = runner_env(dir, 60000);
  env.push_back("FAKE_RUNNER_IGNORE=15");
  const pid_t pid = start_in(dir, build_path("hardware_e2e_fake"), kAllFourAtOnce, env);
  const std::vector<std::string> records = wait_for_records(dir);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const Ended ended = wait_until_ended(pid, std::chrono::seconds(40));
  EXPECT_EQ(ended.signal, SIGTERM);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  expect_runners_ended_by(records, SIGKILL);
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

TEST(Help, FailedWriteIsAnErrorWithStatus101) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const auto result = e2e::run_exe(
      build_path("hardware_e2e"),
      {.args = {"--help"}, .env = base_env(), .stdin_data = std::nullopt, .stdout_fd = full});
  ::close(full);
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(result.err,
            "error: io error when writing the help text: Os { code: 28, kind: StorageFull, "
            "message: \"No space left on device\" }\n");
}

}  // namespace
