#include "test_runner/platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

#include "test_runner/platform/cancellation.h"

namespace test_runner {

namespace {

// The name of a "NAME=VALUE" entry; empty for an entry without "=", which no override matches.
std::string_view entry_name(std::string_view entry) {
  const std::size_t equals = entry.find('=');
  return equals == std::string_view::npos ? std::string_view{} : entry.substr(0, equals);
}

// The calling process's environment as it is now. The strings are copied by child_environment
// before anything else can change them.
std::vector<std::string_view> current_environment() {
  std::vector<std::string_view> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

// What the child of a spawn needs, prepared before the fork: it may not allocate.
struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  int error_pipe;  // write end, close-on-exec: an exec failure's errno goes here
  pid_t parent;    // this process: the child's parent while this process lives
  int reset[8];    // signals the child sets to their default action
  int reset_count;
};

ChildSetup child_setup(const char* path, char* const* argv, char* const* envp, int error_pipe) {
  ChildSetup setup{path, argv, envp, error_pipe, ::getpid(), {SIGPIPE, SIGCHLD}, 2};
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    if (is_cancellation_signal_handled(signal)) setup.reset[setup.reset_count++] = signal;
  }
  return setup;
}

// The child between vfork and exec: it shares this process's memory and runs on the stack of
// the thread that started it, so only async-signal-safe calls, no allocation, no return.
[[noreturn]] void exec_child(const ChildSetup& setup) {
  // SIGTERM when the thread that started the child ends, which includes this process ending in
  // any way, even by SIGKILL. The starting thread waits for the child (a test thread runs its
  // body to the end), so it lives at least as long as the child normally would.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != setup.parent) ::_exit(127);  // the parent ended before the line above
  // Ignored SIGPIPE and SIGCHLD would pass through exec; handled signals must not run this
  // process's handler before the exec. Other dispositions pass through as they are.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int i = 0; i < setup.reset_count; ++i) ::sigaction(setup.reset[i], &default_action, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);  // NOLINT(concurrency-mt-unsafe): one thread here
  ::execve(setup.path, setup.argv, setup.envp);
  const int error = errno;
  [[maybe_unused]] const ssize_t n = ::write(setup.error_pipe, &error, sizeof error);
  ::_exit(127);
}

// Reaps the child `pid`, restarting after EINTR. 0 or the errno of the wait.
int reap(pid_t pid, int& status) {
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Waits until `pid` has ended without reaping it, then removes it from the children that a
// cancellation ends, then reaps it. 0 or the errno of the wait.
int wait_and_reap(pid_t pid, int& status) {
  int error = 0;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  forget_child(pid);
  return error != 0 ? error : reap(pid, status);
}

// Starts the child on the calling thread with every signal blocked, so that the child begins
// with no handler able to run and a cancellation cannot come between its start and its
// registration. Returns its pid, or the errno of the start.
Result<pid_t, OsError> start_child(const char* path, char* const* argv, char* const* envp) {
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return Unexpected{OsError{errno}};
  const ChildSetup setup = child_setup(path, argv, envp, error_pipe[1]);
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &saved);
  if (!begin_spawn()) {
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    park_for_cancellation();
  }
  const pid_t pid = ::vfork();
  if (pid == 0) exec_child(setup);
  int error = pid < 0 ? errno : 0;
  ::close(error_pipe[1]);
  if (pid > 0) {
    int exec_error = 0;
    ssize_t n = -1;
    do {
      n = ::read(error_pipe[0], &exec_error, sizeof exec_error);
    } while (n < 0 && errno == EINTR);
    if (n == sizeof exec_error) {
      error = exec_error;
      int status = 0;
      (void)reap(pid, status);
    } else {
      register_child(pid);
    }
  }
  ::close(error_pipe[0]);
  end_spawn();
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (error != 0) return Unexpected{OsError{error}};
  return pid;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  int status = 0;
  (void)wait_and_reap(pid_, status);
}

std::vector<std::string> child_environment(std::span<const std::string_view> inherited,
                                           std::span<const EnvironmentPair> overrides) {
  std::vector<std::string> entries(inherited.begin(), inherited.end());
  for (const EnvironmentPair& pair : overrides) {
    assert(!pair.name.empty() && pair.name.find('=') == std::string_view::npos);
    std::string entry(pair.name);
    entry += '=';
    entry += pair.value;
    const auto same_name = [&pair](const std::string& e) { return entry_name(e) == pair.name; };
    const auto first = std::find_if(entries.begin(), entries.end(), same_name);
    if (first == entries.end()) {
      entries.push_back(std::move(entry));
      continue;
    }
    *first = std::move(entry);
    entries.erase(std::remove_if(first + 1, entries.end(), same_name), entries.end());
  }
  return entries;
}

Result<ChildProcess, OsError> spawn_process(const std::string& path,
                                            std::span<const EnvironmentPair> overrides) {
  std::vector<std::string> environment = child_environment(current_environment(), overrides);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string argument0 = path;
  char* argv[] = {argument0.data(), nullptr};

  auto pid = start_child(path.c_str(), argv, envp.data());
  if (!pid) return Unexpected{pid.error()};
  return ChildProcess(*pid);
}

Result<WaitStatus, OsError> wait_for(ChildProcess& child) {
  assert(child.pid_ > 0);
  const pid_t pid = child.pid_;
  child.pid_ = -1;
  int status = 0;
  if (const int error = wait_and_reap(pid, status); error != 0) return Unexpected{OsError{error}};
  return WaitStatus{status};
}

}  // namespace test_runner
