/*
 * Checks the child-process functions by starting real programs and comparing what the system
 * reports about them with the expected result. Most cases pick the fake runner's behaviour through
 * FAKE_RUNNER_ variables, then look at its raw wait status or at a record it left in a scratch
 * directory. The environment merge is checked on plain values, without a process. Several cases
 * change variables, descriptors or signal dispositions of the whole test process around the start
 * and put them back afterwards, so they must not run beside other threads that depend on those.
 */
#include "test_runner/runner_processes/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace test_runner {
namespace {

using Entries = std::vector<std::string>;

TEST(ChildEnvironment, ReplacesOrAddsEachOverrideInOrder) {
  struct Row {
    std::string_view what;
    std::vector<std::string_view> inherited;
    std::vector<EnvironmentPair> overrides;
    Entries want;
  };
  // In the row for entries without '=', "ODD" has no name as far as matching goes, so the override
  // does not replace it: "ODD" stays first and "ODD=1" is appended after "A=1".
  const Row rows[] = {
      {"no overrides pass everything on", {"A=1", "B=", "C=x=y"}, {}, {"A=1", "B=", "C=x=y"}},
      {"a new name is appended", {"A=1"}, {{"B", "2"}}, {"A=1", "B=2"}},
      {"an inherited name is replaced in place",
       {"A=1", "B=2", "C=3"},
       {{"B", "9"}},
       {"A=1", "B=9", "C=3"}},
      {"later duplicates of a replaced name go",
       {"B=1", "A=1", "B=2"},
       {{"B", "9"}},
       {"B=9", "A=1"}},
      {"additions keep their order", {}, {{"X", "1"}, {"W", "2"}}, {"X=1", "W=2"}},
      {"the later of two overrides wins", {}, {{"X", "1"}, {"X", "2"}}, {"X=2"}},
      {"names match whole", {"AB=1", "A=2"}, {{"A", "3"}}, {"AB=1", "A=3"}},
      {"an empty value is a value", {"A=1"}, {{"A", ""}}, {"A="}},
      {"entries without '=' pass through", {"ODD", "A=1"}, {{"ODD", "1"}}, {"ODD", "A=1", "ODD=1"}},
      {"an unset name goes, every entry of it",
       {"A=1", "D=x", "B=2", "D=y"},
       {{"D", "", true}},
       {"A=1", "B=2"}},
      {"an unset name that is absent changes nothing", {"A=1"}, {{"D", "", true}}, {"A=1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(child_environment(row.inherited, row.overrides), row.want);
  }
}

TEST(SpawnProcess, FailsWithTheErrorOfTheStart) {
  namespace fs = std::filesystem;
  const testing_support::ScratchDir dir("process_test");
  // Creates a file with exactly the given permissions, whatever the umask, and returns its path
  // for use in a row.
  const auto make = [&](const char* name, std::string_view text, fs::perms perms) {
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, perms);
    return path.string();
  };
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  struct Row {
    std::string_view what;
    std::string path;
    int code;
  };
  // The rows are built in order, and the last one relies on the second: "noexec" must already
  // exist as a regular file for "noexec/x" to give ENOTDIR rather than ENOENT. The "text" file has
  // the execute bit but neither a "#!" line nor a binary format, so only the exec itself can
  // refuse it; a start that fell back to a shell, as execvp does, would not report ENOEXEC.
  const Row rows[] = {
      {"missing", dir / "absent", ENOENT},
      {"without the execute bit", make("noexec", "#!/bin/sh\nexit 0\n", rw), EACCES},
      {"not a program", make("text", "not a program\n", rw | fs::perms::owner_exec), ENOEXEC},
      {"a directory", dir.path(), EACCES},
      {"below a file", dir / "noexec/x", ENOTDIR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto child = spawn_process(row.path, {});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().code, row.code);
  }
}

// Sets or clears variables of this process until the end of the scope.
class ScopedVariables {
 public:
  // Unsets the recorded names instead of bringing back earlier values, so this suits names the
  // process does not have otherwise. A name recorded twice is unset twice, which does no harm.
  ~ScopedVariables() {
    for (const std::string& name : names_)
      ::unsetenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  }
  void set(const std::string& name, const std::string& value) {
    names_.push_back(name);
    ::setenv(name.c_str(), value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): test thread only
  }

 private:
  std::vector<std::string> names_;
};

// Points descriptor `fd` of this process at `replacement` until the end of the scope.
class RedirectedFd {
 public:
  // The old target is duplicated in the initialiser, before dup2 closes it. The caller keeps
  // ownership of `replacement` and may close it once this object exists, because `fd` is then a
  // separate descriptor for the same open file.
  RedirectedFd(int fd, int replacement) : fd_(fd), saved_(::dup(fd)) { ::dup2(replacement, fd); }
  ~RedirectedFd() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

// The fake runner of the unit tests' workspace (see tests/fixtures/fake_runner.cc), which takes
// the case key HOST under this name when no scenario variable is set.
std::string fake_runner() {
  return std::string(NAVO_BUILD_DIR) + "/e2e/fake/target/debug/navo-host-e2e";
}

// Starts the fake runner and waits for it on the same thread. A failed start or wait is recorded
// with EXPECT, since ASSERT cannot be used in a function that returns a value, and gives raw -1,
// which matches none of the statuses the callers expect.
WaitStatus run_to_end(std::span<const EnvironmentPair> overrides) {
  auto child = spawn_process(fake_runner(), overrides);
  EXPECT_TRUE(child) << (child ? 0 : child.error().code);
  if (!child) return WaitStatus{-1};
  auto status = wait_for(*child);
  EXPECT_TRUE(status);
  EXPECT_EQ(child->pid(), -1);
  return status ? *status : WaitStatus{-1};
}

TEST(SpawnProcess, WaitGivesTheRawStatus) {
  struct Row {
    std::vector<EnvironmentPair> settings;
    int raw;
  };
  // An exit code sits in bits 8 to 15, so 3 becomes 768 and 255 becomes 65280. A terminating
  // signal sits in the low seven bits with no shift, so 9 and 34 appear as they are; neither
  // signal dumps core, so bit 7 stays clear.
  const Row rows[] = {{{}, 0},
                      {{{"FAKE_RUNNER_EXIT", "3"}}, 3 << 8},
                      {{{"FAKE_RUNNER_EXIT", "255"}}, 255 << 8},
                      {{{"FAKE_RUNNER_SIGNAL", "9"}}, SIGKILL},
                      {{{"FAKE_RUNNER_SIGNAL", "34"}}, 34}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(run_to_end(row.settings).raw, row.raw);
  }
}

TEST(SpawnProcess, GivesThePathAloneTheEnvironmentAndStandardInput) {
  const testing_support::ScratchDir dir("process_test");
  ScopedVariables variables;
  variables.set("PROCESS_TEST_KEPT", "kept");
  variables.set("PROCESS_TEST_REPLACED", "old");
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  // The 12 bytes fit in the pipe's buffer, so the write does not block although nobody reads yet.
  // Closing the writing end afterwards lets the child see end of file after these bytes.
  ASSERT_EQ(::write(input[1], "input bytes\n", 12), 12);
  ::close(input[1]);
  const EnvironmentPair overrides[] = {{"FAKE_RUNNER_RECORD", dir.path().c_str()},
                                       {"PROCESS_TEST_REPLACED", "new"},
                                       {"PROCESS_TEST_ADDED", "added"}};
  {
    // The redirection must last until the child has been started; run_to_end also waits within
    // this scope, so descriptor 0 is back in place before the record is read.
    const RedirectedFd stdin_from_pipe(0, input[0]);
    EXPECT_EQ(run_to_end(overrides).raw, 0);
  }
  ::close(input[0]);

  std::ifstream in(dir / "HOST.txt");
  std::stringstream record;
  record << in.rdbuf();
  const std::string text = record.str();
  // The first "env: " line directly after the path shows that the argument vector holds the path
  // and nothing more.
  EXPECT_TRUE(text.starts_with("argv: " + fake_runner() + "\nenv: ")) << text;
  // The newlines on both sides make each match a whole line, so a longer name or value does not
  // count.
  for (const std::string_view line :
       {"\nenv: PROCESS_TEST_KEPT=kept\n", "\nenv: PROCESS_TEST_REPLACED=new\n",
        "\nenv: PROCESS_TEST_ADDED=added\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // Finding the new value alone would not reveal an old entry left beside it.
  EXPECT_EQ(text.find("PROCESS_TEST_REPLACED=old"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\nstdin: input bytes\n")) << text;
}

// This process ignores SIGPIPE, as the test executable does; the child must not inherit that, so
// its write to a pipe without a reader kills it instead of failing.
TEST(SpawnProcess, GivesTheChildTheDefaultSigpipeAction) {
  struct sigaction ignore = {}, saved = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  int output[2];
  ASSERT_EQ(::pipe(output), 0);
  ::close(output[0]);
  const EnvironmentPair settings[] = {{"FAKE_RUNNER_STDOUT", "into a closed pipe"}};
  // Descriptor 1 points at the pipe only while the child is being started; the child keeps its own
  // copy, and the test's later output goes to the usual place. The pipe's reading end is already
  // closed, so the child's first write there raises SIGPIPE.
  auto child = [&] {
    const RedirectedFd stdout_to_pipe(1, output[1]);
    return spawn_process(fake_runner(), settings);
  }();
  ::close(output[1]);
  ::sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_TRUE(child);
  const auto status = wait_for(*child);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->raw, SIGPIPE);
}

// The value after "name:" and a tab on its line of a record.
std::string record_field(const std::string& record, std::string_view name) {
  // The leading newline ties the name to the start of a line, so it cannot match the tail of a
  // longer name; a field on the very first line is therefore not found.
  const std::string key = "\n" + std::string(name) + ":\t";
  const std::size_t at = record.find(key);
  if (at == std::string::npos) return "";
  const std::size_t begin = at + key.size();
  // On a last line without a newline, find gives npos and the count becomes huge, which substr
  // cuts to the rest of the text.
  return record.substr(begin, record.find('\n', begin) - begin);
}

// A caller with signals blocked, SIGCHLD ignored and SIGHUP ignored (as under nohup): the child
// starts with nothing blocked and SIGCHLD at its default, while SIGHUP stays ignored.
TEST(SpawnProcess, ChildStartsUnblockedWithDefaultSigchldAndOtherDispositionsKept) {
  const testing_support::ScratchDir dir("process_test");
  struct sigaction ignore = {}, saved_chld = {}, saved_hup = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved_chld), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &saved_hup), 0);
  sigset_t blocked, saved_mask;
  sigemptyset(&blocked);
  for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGUSR1}) sigaddset(&blocked, signal);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask), 0);
  // The sleep keeps the child alive while SIGCHLD is being restored below. Were it to end while
  // SIGCHLD is still ignored, the system would discard its status and the wait would fail with
  // ECHILD.
  const EnvironmentPair settings[] = {{"FAKE_RUNNER_PROC", dir.path().c_str()},
                                      {"FAKE_RUNNER_SLEEP_MS", "200"}};
  auto child = spawn_process(fake_runner(), settings);
  // The wait itself needs SIGCHLD at its default, or the system reaps the child.
  ::sigaction(SIGCHLD, &saved_chld, nullptr);
  ::sigaction(SIGHUP, &saved_hup, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  ASSERT_TRUE(child);
  const auto status = wait_for(*child);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->raw, 0);

  std::ifstream in(dir / "HOST.proc");
  std::stringstream record;
  record << in.rdbuf();
  EXPECT_EQ(record_field(record.str(), "SigBlk"), "0000000000000000") << record.str();
  // Signal n is bit n - 1 of the mask, so SIGHUP (1) alone gives 1. An inherited ignored SIGCHLD
  // (17 on most Linux platforms) would add 0x10000, and an ignored SIGPIPE (13) 0x1000.
  EXPECT_EQ(record_field(record.str(), "SigIgn"), "0000000000000001") << record.str();
}

// The child's parent-death signal is tied to the thread that started it: when that thread ends
// (as every thread does when the process is killed outright), the child receives SIGTERM.
TEST(SpawnProcess, ChildReceivesSigtermWhenItsStartingThreadEnds) {
  const EnvironmentPair settings[] = {{"FAKE_RUNNER_SLEEP_MS", "20000"}};
  std::optional<ChildProcess> child;
  std::thread starter([&] {
    auto started = spawn_process(fake_runner(), settings);
    // Moving sets the source's pid to -1, so the child passes to the outer variable and is not
    // waited for when `started` is destroyed on this thread.
    if (started) child.emplace(std::move(*started));
  });
  // The join makes sure the starting thread is over before the wait. Without the death signal the
  // child would sleep for its 20 seconds and the status would not be SIGTERM.
  starter.join();
  ASSERT_TRUE(child.has_value());
  const auto status = wait_for(*child);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->raw, SIGTERM);
}

// Does nothing, but has to exist: an ignored signal would not interrupt the wait, and the default
// action of SIGUSR1 would end the process.
void note_signal(int) {}

// A signal handler installed without SA_RESTART makes the blocked wait fail with EINTR; the wait
// goes on until the child has ended.
TEST(WaitFor, RestartsWhenASignalInterruptsIt) {
  struct sigaction interrupt = {}, saved = {};
  interrupt.sa_handler = &note_signal;
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &saved), 0);
  const EnvironmentPair settings[] = {{"FAKE_RUNNER_SLEEP_MS", "300"}, {"FAKE_RUNNER_EXIT", "6"}};
  auto child = spawn_process(fake_runner(), settings);
  ASSERT_TRUE(child);
  std::atomic<bool> done{false};
  // Signals are aimed at this thread, because one sent to the process as a whole could be handled
  // by the interrupter and leave the wait undisturbed.
  const pthread_t waiter = ::pthread_self();
  std::thread interrupter([&] {
    while (!done.load()) {
      ::pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto status = wait_for(*child);
  // The interrupter is stopped and joined before the old disposition returns, since a late SIGUSR1
  // under the default action would end the test process.
  done = true;
  interrupter.join();
  ::sigaction(SIGUSR1, &saved, nullptr);
  ASSERT_TRUE(status) << status.error().code;
  EXPECT_EQ(status->raw, 6 << 8);
}

TEST(WaitWithin, EndsAChildStillRunningAtTheLimitWithSigtermThenSigkill) {
  using std::chrono::milliseconds;
  struct Row {
    const char* what;
    std::vector<EnvironmentPair> settings;
    int raw;
    bool timed_out;
    bool killed;
  };
  // With the limit of 500 ms and the grace of 300 ms used below, the first child ends at about 10
  // ms with 4 << 8 = 1024, the second gets SIGTERM at about 500 ms, and the third ignores that
  // (signal 15) and gets SIGKILL at about 800 ms.
  const Row rows[] = {
      {"ends in time",
       {{"FAKE_RUNNER_SLEEP_MS", "10"}, {"FAKE_RUNNER_EXIT", "4"}},
       4 << 8,
       false,
       false},
      {"ends on SIGTERM", {{"FAKE_RUNNER_SLEEP_MS", "20000"}}, SIGTERM, true, false},
      {"ignores SIGTERM",
       {{"FAKE_RUNNER_IGNORE", "15"}, {"FAKE_RUNNER_SLEEP_MS", "20000"}},
       SIGKILL,
       true,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto child = spawn_process(fake_runner(), row.settings);
    ASSERT_TRUE(child);
    const auto waited = wait_within(*child, milliseconds(500), milliseconds(300));
    ASSERT_TRUE(waited) << waited.error().code;
    EXPECT_EQ(waited->status.raw, row.raw);
    EXPECT_EQ(waited->timed_out, row.timed_out);
    EXPECT_EQ(waited->killed, row.killed);
    EXPECT_EQ(child->pid(), -1);  // waited for
  }
}

TEST(ChildWatch, ShowsTheRunningChildOfTheWatchedThreadOnly) {
  ChildWatch watch;
  watch_children_of_this_thread(&watch);
  const EnvironmentPair settings[] = {{"FAKE_RUNNER_SLEEP_MS", "20"}};
  auto child = spawn_process(fake_runner(), settings);
  ASSERT_TRUE(child);
  {
    const std::lock_guard lock(watch.lock);
    EXPECT_EQ(watch.program, fake_runner());
    EXPECT_EQ(watch.pid, child->pid());
    EXPECT_EQ(watch.started, child->started());
  }
  // A new thread starts without a watch, so its start and wait must leave this thread's record
  // alone.
  std::thread([] {  // another thread's child is not this thread's
    const EnvironmentPair quick[] = {{"FAKE_RUNNER_EXIT", "0"}};
    auto other = spawn_process(fake_runner(), quick);
    if (other) (void)wait_for(*other);
  })
      .join();
  // The child may have ended by now, as it sleeps only 20 ms, but its record stays until wait_for
  // reaps it.
  EXPECT_EQ(watch.pid, child->pid());
  ASSERT_TRUE(wait_for(*child));
  EXPECT_EQ(watch.program, "");
  EXPECT_EQ(watch.pid, 0);
  // Must come before `watch` goes out of scope, or later children of this thread would be recorded
  // in a dead object.
  watch_children_of_this_thread(nullptr);
}

TEST(ChildProcess, IsWaitedForWhenDestroyedUnwaited) {
  const EnvironmentPair settings[] = {{"FAKE_RUNNER_SLEEP_MS", "50"}};
  int pid = -1;
  {
    auto child = spawn_process(fake_runner(), settings);
    ASSERT_TRUE(child);
    // Copied out because the ChildProcess is gone when the check below needs the id.
    pid = child->pid();
  }
  int status = 0;
  // ECHILD shows that the destructor has reaped the child. With WNOHANG, a child still running
  // would give 0, and one that had ended but not been waited for would give its pid.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace test_runner
