#include "test_runner/runner_processes/leftovers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <time.h>
#include <vector>

#include "test_runner/platform/clock.h"
#include "test_runner/platform/threads.h"
#include "test_runner/runner_processes/cancellation.h"
#include "test_runner/runner_processes/children.h"

namespace test_runner {

namespace {

std::atomic<bool> g_adopting{false};

// How long a process that received SIGKILL gets to be gone (one in an uninterruptible sleep may
// take longer: it is left to the system).
constexpr std::chrono::seconds kAfterKill{1};

// A pause that grows from 1 to 16 milliseconds over the calls of one wait.
void pause_for(int& round) {
  const long millis = 1L << std::min(round++, 4);
  const timespec pause{0, millis * 1'000'000};
  ::nanosleep(&pause, nullptr);
}

// Calls `visit(pid, context)` for each child of this process's first thread, which the system
// gives the orphans of descendants (its other threads' children are the runners they started
// and what running test bodies forked). Reads without allocating. Async-signal-safe.
void for_each_adopted(void (*visit)(int pid, void* context), void* context) {
  if (!g_adopting.load()) return;
  char path[64];
  const int self = static_cast<int>(::getpid());
  std::snprintf(path, sizeof path, "/proc/self/task/%d/children", self);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[4096];
  int pid = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') {
        pid = pid * 10 + (buffer[i] - '0');
      } else if (pid > 0) {
        if (!is_registered_child(pid)) visit(pid, context);
        pid = 0;
      }
    }
  }
  if (pid > 0 && !is_registered_child(pid)) visit(pid, context);
  ::close(fd);
}

// Reaps `pid` when it has ended; whether it had.
bool reaped(int pid) {
  int status = 0;
  for (;;) {
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited >= 0) return waited == pid;
    if (errno != EINTR) return true;  // no child of this process any more
  }
}

}  // namespace

void adopt_runner_orphans() {
  if (g_adopting.load()) return;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) g_adopting.store(true);
  static const bool fork_handled = [] {
    on_fork(nullptr, nullptr, [] { g_adopting.store(false); });
    return true;
  }();
  (void)fork_handled;
}

void end_group_leftovers(int leader, std::chrono::nanoseconds grace) {
  if (::kill(-leader, SIGTERM) != 0) return;  // nothing is left in the group
  ::kill(-leader, SIGCONT);
  const auto started = MonotonicClock::now();
  std::optional<MonotonicClock::time_point> killed_at;
  int round = 0;
  for (;;) {
    siginfo_t info{};
    while (::waitid(P_PGID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG) == 0 &&
           info.si_pid != 0) {
      info = {};
    }
    if (::kill(-leader, 0) != 0) return;
    const auto now = MonotonicClock::now();
    if (!killed_at && (now - started >= grace || cancellation_signal() != 0)) {
      ::kill(-leader, SIGKILL);
      killed_at = now;
    }
    if (killed_at && now - *killed_at >= kAfterKill) return;
    pause_for(round);
  }
}

void end_adopted_orphans(std::chrono::nanoseconds grace) {
  std::vector<int> orphans;
  for_each_adopted(
      [](int pid, void* list) { static_cast<std::vector<int>*>(list)->push_back(pid); }, &orphans);
  if (orphans.empty()) return;
  for (const int pid : orphans) {
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
  }
  const auto started = MonotonicClock::now();
  bool killed = false;
  int round = 0;
  for (;;) {
    orphans.erase(std::remove_if(orphans.begin(), orphans.end(), reaped), orphans.end());
    if (orphans.empty()) return;
    const auto now = MonotonicClock::now();
    if (!killed && now - started >= grace) {
      for (const int pid : orphans) ::kill(pid, SIGKILL);
      killed = true;
    }
    if (killed && now - started >= grace + kAfterKill) return;
    pause_for(round);
  }
}

void signal_adopted_orphans(int signal) {
  for_each_adopted(
      [](int pid, void* context) {
        const int sent = *static_cast<const int*>(context);
        ::kill(pid, sent);
        if (sent == SIGKILL) {
          int status = 0;
          (void)::waitpid(pid, &status, 0);
        } else {
          ::kill(pid, SIGCONT);
        }
      },
      &signal);
}

}  // namespace test_runner
