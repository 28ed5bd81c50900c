#include "test_runner/platform/cancellation.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <time.h>

namespace test_runner {

namespace {

constexpr int kCancellationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The process's state: running, cancelling (the number of the signal that started it) or
// exiting by its own exit status.
constexpr int kRunning = 0;
constexpr int kExiting = -1;
std::atomic<int> g_state{kRunning};

// Threads between begin_spawn and end_spawn: their child may exist before it is registered.
std::atomic<int> g_spawning{0};

// Bit n set: signal n has the cancellation handler.
std::atomic<unsigned long> g_handled{0};

// The running children: slots holding a pid, or 0 when free. Chunks are appended when all
// slots are taken and never freed, so the handler can walk them at any moment.
constexpr int kSlotsPerChunk = 64;
struct ChildChunk {
  std::atomic<int> pids[kSlotsPerChunk] = {};
  std::atomic<ChildChunk*> next{nullptr};
};
ChildChunk g_children;

static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<ChildChunk*>::is_always_lock_free,
              "the signal handler reads the child slots");

// Calls `visit(pid)` for every registered child.
template <class Visit>
void for_each_child(Visit visit) {
  for (ChildChunk* chunk = &g_children; chunk != nullptr; chunk = chunk->next.load()) {
    for (std::atomic<int>& slot : chunk->pids) {
      const int pid = slot.load();
      if (pid > 0) visit(pid);
    }
  }
}

// Whether a registered child has not ended yet; an ended child stays unreaped (its waiting
// thread parks, see forget_child), so its pid cannot have passed to another process.
bool is_alive(int pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == 0;
    }
    if (errno != EINTR) return false;
  }
}

void sleep_briefly() {
  const timespec pause{0, 5'000'000};
  ::nanosleep(&pause, nullptr);
}

std::chrono::nanoseconds monotonic_now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Ends every registered child: SIGTERM once, SIGKILL to those still alive after the grace, and
// returns when none is alive. No child can be added any more: g_state is no longer kRunning, so
// begin_spawn refuses, and the starts already under way are awaited first.
void end_children() {
  while (g_spawning.load() > 0) sleep_briefly();
  for_each_child([](int pid) { ::kill(pid, SIGTERM); });
  const auto deadline = monotonic_now() + kCancellationGrace;
  for (;;) {
    const bool late = monotonic_now() >= deadline;
    bool any_alive = false;
    for_each_child([&](int pid) {
      if (!is_alive(pid)) return;
      any_alive = true;
      if (late) ::kill(pid, SIGKILL);
    });
    if (!any_alive) return;
    sleep_briefly();
  }
}

// The cancellation handler: only async-signal-safe calls, no allocation, no lock. The first
// cancellation signal does the work; one arriving meanwhile (on another thread) returns at once.
void on_cancellation_signal(int signal) {
  const int saved_errno = errno;
  int expected = kRunning;
  if (!g_state.compare_exchange_strong(expected, signal)) {
    errno = saved_errno;
    return;
  }
  end_children();
  // End by the same signal: its default action, unblocked, raised on this thread.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signal, &default_action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // not reached: the default action of these signals ends the process
}

}  // namespace

void install_cancellation_handlers() {
  struct sigaction handler {};
  handler.sa_handler = &on_cancellation_signal;
  handler.sa_flags = SA_RESTART;
  sigemptyset(&handler.sa_mask);
  for (const int signal : kCancellationSignals) sigaddset(&handler.sa_mask, signal);
  sigset_t unblock;
  sigemptyset(&unblock);
  for (const int signal : kCancellationSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    if (::sigaction(signal, &handler, nullptr) != 0) continue;
    g_handled.fetch_or(1UL << signal);
    sigaddset(&unblock, signal);
  }
  // A parent that blocked these signals would otherwise keep cancellation from ever happening.
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

bool is_cancellation_signal_handled(int signal) {
  return signal > 0 && signal < 64 && (g_handled.load() & (1UL << signal)) != 0;
}

bool begin_spawn() {
  g_spawning.fetch_add(1);
  if (g_state.load() <= kRunning) return true;
  g_spawning.fetch_sub(1);
  return false;
}

void end_spawn() { g_spawning.fetch_sub(1); }

void register_child(int pid) {
  ChildChunk* chunk = &g_children;
  for (;;) {
    for (std::atomic<int>& slot : chunk->pids) {
      int expected = 0;
      if (slot.compare_exchange_strong(expected, pid)) return;
    }
    ChildChunk* next = chunk->next.load();
    if (next == nullptr) {
      auto* added = new (std::nothrow) ChildChunk;
      if (added == nullptr) return;
      if (chunk->next.compare_exchange_strong(next, added)) {
        next = added;
      } else {
        delete added;  // another thread appended first; `next` is its chunk
      }
    }
    chunk = next;
  }
}

void forget_child(int pid) {
  bool removed = false;
  for (ChildChunk* chunk = &g_children; chunk != nullptr && !removed; chunk = chunk->next.load()) {
    for (std::atomic<int>& slot : chunk->pids) {
      int expected = pid;
      if (slot.compare_exchange_strong(expected, 0)) {
        removed = true;
        break;
      }
    }
  }
  // The slot is cleared before the state is read, and the handler sets the state before it
  // reads the slots: either the handler no longer sees this pid, or this thread parks and the
  // pid stays unreaped while the handler may still signal it.
  if (g_state.load() > kRunning) park_for_cancellation();
}

void begin_exit() {
  int expected = kRunning;
  if (g_state.compare_exchange_strong(expected, kExiting) || expected == kExiting) return;
  park_for_cancellation();
}

void park_for_cancellation() {
  for (;;) ::pause();
}

}  // namespace test_runner
