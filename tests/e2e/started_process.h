// Test executables started by hand, for tests at the edges of their process: a chosen signal
// state inherited from the parent, standard output and error in files, bounded waits, and the
// records the fake runner executables leave (FAKE_RUNNER_PROC). Test thread only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_exe.h"
#include "tests/support/piped_child.h"
#include "tests/support/scratch_dir.h"

namespace e2e {

using testing_support::ScratchDir;

inline constexpr const char* kCaseKeys[] = {"COMPUTE", "HOST", "MULTI_EPOCH", "REMOTE_D2H"};

// How the parent leaves the signal state that the test executable inherits.
struct ParentSignals {
  std::vector<int> ignored;
  std::vector<int> blocked;
};

// Starts `path` with `args` and exactly `env`, standard input on /dev/null and standard output
// and error in the files "out" and "err" of `dir` (files, not pipes: a runner executable that
// outlives the test executable must not hold up the test), or standard output on `stdout_fd`
// when it is >= 0. Returns the pid, or -1. Forked by hand: spawning can block signals in the
// child, but cannot leave them ignored.
inline pid_t start_in(const ScratchDir& dir, const std::string& path,
                      const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const ParentSignals& parent = {}, int stdout_fd = -1) {
  const testing_support::ExecArgs exec_args(path, args, env);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = stdout_fd >= 0 ? ::fcntl(stdout_fd, F_DUPFD_CLOEXEC, 3)
                                 : ::open((dir / "out").c_str(),
                                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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

inline Ended ended_from(int status) {
  Ended ended;
  if (WIFEXITED(status)) ended.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  return ended;
}

// Waits for the child `pid` to end; after `limit` it is killed and the test fails.
inline Ended wait_until_ended(pid_t pid, std::chrono::seconds limit) {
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

// The ".proc" record of each runner executable of `keys` (all four by default), once all exist.
inline std::vector<std::string> wait_for_records(const ScratchDir& dir,
                                                 const std::vector<std::string>& keys = {
                                                     std::begin(kCaseKeys), std::end(kCaseKeys)}) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::string> records;
  for (const std::string& key : keys) {
    const std::string path = dir / (key + ".proc");
    struct stat info {};
    while (::stat(path.c_str(), &info) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    records.push_back(read_text(path));
  }
  return records;
}

// The value after "name:" on its line of a record, without the tab.
inline std::string field(const std::string& record, std::string_view name) {
  const std::size_t at = record.find(std::string(name) + ":");
  if (at == std::string::npos) return "";
  std::size_t begin = at + name.size() + 1;
  while (begin < record.size() && (record[begin] == '\t' || record[begin] == ' ')) ++begin;
  return record.substr(begin, record.find('\n', begin) - begin);
}

// The environment of a run of all four cases, each runner executable recording itself in `dir`
// and then sleeping `sleep_ms`.
inline std::vector<std::string> runner_env(const ScratchDir& dir, int sleep_ms) {
  auto env = base_env();
  env.push_back("FAKE_RUNNER_PROC=" + dir.path());
  env.push_back("FAKE_RUNNER_SLEEP_MS=" + std::to_string(sleep_ms));
  return env;
}

inline const std::vector<std::string> kAllFourAtOnce = {"--include-ignored", "--test-threads", "4"};

}  // namespace e2e
