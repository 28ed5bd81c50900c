#include "test_runner/platform/cancellation.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <time.h>

#include "test_runner/platform/threads.h"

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

// Runner executables that a cancellation sent SIGTERM to.
std::atomic<int> g_terminated{0};

// Bit n set: signal n has the cancellation handler.
std::atomic<unsigned long> g_handled{0};

// The watcher's eventfd, written to wake it (by the handler, by a waiting thread whose child
// ended during a cancellation, and by finish_cancellation); -1 while there is no watcher.
std::atomic<int> g_wake_fd{-1};
std::atomic<bool> g_report_done{false};
// The cancellation's signal once the handler has sent SIGTERM to every registered child: what
// the watcher waits for (g_state changes before that).
std::atomic<int> g_handled_signal{0};

// The run loop's listener, called under its lock.
std::mutex g_listener_lock;
void (*g_listener)(void*) = nullptr;  // guarded by g_listener_lock
void* g_listener_context = nullptr;   // guarded by g_listener_lock

// Starts of children and fork() exclude each other: a start holds this lock shared from before
// it creates its error pipe until it has closed it, and fork() takes it exclusively (preferring
// forks over new starts), so that no process forked by another thread holds a copy of a start's
// pipe, which would keep the start waiting for as long as that process lives.
pthread_rwlock_t g_spawn_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
// The calling thread holds g_spawn_lock shared: a fork on this thread (a sanitizer emulates
// vfork with fork) must not wait for the lock it holds itself.
thread_local bool t_spawning = false;
thread_local bool t_forking_took_lock = false;

thread_local bool t_report_thread = false;

// The running children: slots holding a pid, or 0 when free. Chunks are appended when all
// slots are taken and never freed, so the handler can walk them at any moment.
constexpr int kSlotsPerChunk = 64;
struct ChildChunk {
  std::atomic<int> pids[kSlotsPerChunk] = {};
  std::atomic<ChildChunk*> next{nullptr};
};
ChildChunk g_children;

static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<ChildChunk*>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the signal handler reads the child slots and the watcher's descriptor");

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

std::size_t count_alive_children() {
  std::size_t alive = 0;
  for_each_child([&](int pid) { alive += is_alive(pid) ? 1 : 0; });
  return alive;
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

void wake_watcher() {
  const int fd = g_wake_fd.load();
  if (fd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

// Ends the process by `signal`: its default action, unblocked, raised on this thread.
[[noreturn]] void end_by_signal(int signal) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signal, &default_action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  ::raise(signal);
  // Not reached where the signal acts at once. A runtime that delivers signals late (a
  // sanitizer's does, at its next blocking call) gets a moment to act on it first.
  for (int i = 0; i < 100; ++i) {
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ::_exit(128 + signal);
}

// Without a watcher: every registered child has had SIGTERM; SIGKILL to those still alive after
// the grace; returns when none is alive. Async-signal-safe.
void end_children_here() {
  while (g_spawning.load() > 0) sleep_briefly();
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
// cancellation signal marks the process and sends SIGTERM to every running child; one arriving
// later returns at once.
void on_cancellation_signal(int signal) {
  const int saved_errno = errno;
  int expected = kRunning;
  if (!g_state.compare_exchange_strong(expected, signal)) {
    errno = saved_errno;
    return;
  }
  for_each_child([](int pid) {
    if (::kill(pid, SIGTERM) == 0) g_terminated.fetch_add(1);
  });
  if (g_wake_fd.load() < 0) {
    end_children_here();
    end_by_signal(signal);
  }
  g_handled_signal.store(signal);
  wake_watcher();
  errno = saved_errno;
}

std::string cancelling_line(int signal, int terminated) {
  std::string line = "cancelling the run: received ";
  line += cancellation_signal_name(signal);
  if (terminated > 0) {
    line += "; ";
    line += std::to_string(terminated);
    line += terminated == 1 ? " runner executable received SIGTERM and gets"
                            : " runner executables received SIGTERM and get";
    line += " SIGKILL if still running after the ";
    line += std::to_string(kCancellationGrace.count());
    line += "-second grace";
  }
  line += '\n';
  return line;
}

// Writes `line` on standard error unless it stays full for a while: the watcher must never be
// held by a reader that stopped reading.
void write_if_writable(const std::string& line) {
  pollfd err{2, POLLOUT, 0};
  if (::poll(&err, 1, 100) == 1 && (err.revents & POLLOUT) != 0) {
    [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
  }
}

// Waits until the watcher is woken or `timeout` has passed, and consumes the wake-ups.
void wait_for_wake(int fd, std::chrono::nanoseconds timeout) {
  pollfd watched{fd, POLLIN, 0};
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  (void)::poll(&watched, 1, static_cast<int>(std::clamp<long long>(millis, 0, 1000)));
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

// The watcher's part of a cancellation by `signal`, from the moment it is woken for it.
[[noreturn]] void carry_out_cancellation(int fd, int signal) {
  const auto deadline = monotonic_now() + kCancellationGrace;
  // Starts under way send SIGTERM themselves (register_child): they are counted once over.
  while (g_spawning.load() > 0 && monotonic_now() < deadline) sleep_briefly();
  write_if_writable(cancelling_line(signal, g_terminated.load()));
  {
    const std::lock_guard lock(g_listener_lock);
    if (g_listener != nullptr) g_listener(g_listener_context);
  }
  bool killed = false;
  for (;;) {
    const auto now = monotonic_now();
    const bool late = now >= deadline;
    if (late && !killed) {
      for_each_child([](int pid) {
        if (is_alive(pid)) ::kill(pid, SIGKILL);
      });
      killed = true;
    }
    // A start under way registers its child and sends it SIGTERM itself; after the grace it is
    // left to its parent-death signal.
    const bool children_left = count_alive_children() > 0 || (!late && g_spawning.load() > 0);
    if (!children_left && (late || g_report_done.load())) end_by_signal(signal);
    wait_for_wake(fd, killed ? std::chrono::milliseconds(5) : deadline - now);
  }
}

// The watcher's own copy of its eventfd, set before the thread starts.
int g_watcher_fd = -1;

void* watch(void*) {
  const int fd = g_watcher_fd;
  for (;;) {
    wait_for_wake(fd, std::chrono::seconds(1));
    if (const int signal = g_handled_signal.load(); signal > 0) carry_out_cancellation(fd, signal);
  }
}

// fork(): the child gets none of the cancellation machinery. It holds no start of its own (the
// forking thread is not in one), its copy of the children is of the parent's children, and its
// copy of the handler would signal them; it has no watcher. The cancellation signals stay
// blocked on the forking thread across the fork, so that one sent to the child at once waits
// until the child has its default action back.
thread_local sigset_t t_mask_before_fork;

void lock_spawns_for_fork() {
  t_forking_took_lock = !t_spawning;
  if (t_forking_took_lock) ::pthread_rwlock_wrlock(&g_spawn_lock);
  sigset_t cancelling;
  sigemptyset(&cancelling);
  for (const int signal : kCancellationSignals) sigaddset(&cancelling, signal);
  ::pthread_sigmask(SIG_BLOCK, &cancelling, &t_mask_before_fork);
}

void unlock_spawns_after_fork() {
  ::pthread_sigmask(SIG_SETMASK, &t_mask_before_fork, nullptr);
  if (t_forking_took_lock) ::pthread_rwlock_unlock(&g_spawn_lock);
}

void forget_cancellation_in_fork_child() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (const int signal : kCancellationSignals) {
    if (is_cancellation_signal_handled(signal)) ::sigaction(signal, &default_action, nullptr);
  }
  g_handled.store(0);
  for (ChildChunk* chunk = &g_children; chunk != nullptr; chunk = chunk->next.load()) {
    for (std::atomic<int>& slot : chunk->pids) slot.store(0);
  }
  g_spawning.store(0);
  g_terminated.store(0);
  const int fd = g_wake_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
  g_state.store(kRunning);
  g_handled_signal.store(0);
  t_report_thread = false;
  unlock_spawns_after_fork();
}

}  // namespace

std::string_view cancellation_signal_name(int signal) {
  switch (signal) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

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
  static const bool fork_handled =
      (on_fork(lock_spawns_for_fork, unlock_spawns_after_fork, forget_cancellation_in_fork_child),
       true);
  (void)fork_handled;
}

bool is_cancellation_signal_handled(int signal) {
  return signal > 0 && signal < 64 && (g_handled.load() & (1UL << signal)) != 0;
}

void start_cancellation_watch() {
  static const bool started = [] {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return false;
    // The watcher runs with every signal blocked, so that the handler never runs on it.
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &saved);
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attributes, std::size_t{256} << 10);
    pthread_t thread{};
    g_watcher_fd = fd;
    const int code = ::pthread_create(&thread, &attributes, watch, nullptr);
    ::pthread_attr_destroy(&attributes);
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (code != 0) {
      ::close(fd);
      return false;
    }
    ::pthread_setname_np(thread, "cancellation");
    // A signal that came before this store was handled without a watcher: the handler is
    // ending the process.
    g_wake_fd.store(fd);
    if (g_state.load() > kRunning) wake_watcher();
    return true;
  }();
  (void)started;
}

void set_cancellation_listener(void (*wake)(void*), void* context) {
  const std::lock_guard lock(g_listener_lock);
  g_listener = wake;
  g_listener_context = context;
  if (wake != nullptr && g_state.load() > kRunning) wake(context);
}

int cancellation_signal() { return std::max(g_state.load(), kRunning); }

void mark_report_thread() { t_report_thread = true; }

bool is_report_thread() { return t_report_thread; }

void finish_cancellation() {
  g_report_done.store(true);
  wake_watcher();
  park_for_cancellation();
}

bool begin_spawn() {
  g_spawning.fetch_add(1);
  if (g_state.load() > kRunning) {
    g_spawning.fetch_sub(1);
    return false;
  }
  ::pthread_rwlock_rdlock(&g_spawn_lock);
  t_spawning = true;
  return true;
}

bool is_spawning_on_this_thread() { return t_spawning; }

void end_spawn() {
  t_spawning = false;
  ::pthread_rwlock_unlock(&g_spawn_lock);
  g_spawning.fetch_sub(1);
}

void await_spawns(std::chrono::nanoseconds limit) {
  const auto deadline = monotonic_now() + limit;
  while (g_spawning.load() > 0 && monotonic_now() < deadline) sleep_briefly();
}

void register_child(int pid) {
  ChildChunk* chunk = &g_children;
  for (bool added = false; !added;) {
    for (std::atomic<int>& slot : chunk->pids) {
      int expected = 0;
      if (slot.compare_exchange_strong(expected, pid)) {
        added = true;
        break;
      }
    }
    if (added) break;
    ChildChunk* next = chunk->next.load();
    if (next == nullptr) {
      auto* appended = new (std::nothrow) ChildChunk;
      if (appended == nullptr) break;
      if (chunk->next.compare_exchange_strong(next, appended)) {
        next = appended;
      } else {
        delete appended;  // another thread appended first; `next` is its chunk
      }
    }
    chunk = next;
  }
  // The slot is filled before the state is read, and the handler sets the state before it reads
  // the slots: the child receives SIGTERM from the handler, from here, or from both.
  if (g_state.load() > kRunning && ::kill(pid, SIGTERM) == 0) g_terminated.fetch_add(1);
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
  if (g_state.load() > kRunning && !t_report_thread) {
    wake_watcher();  // one child fewer to wait for
    park_for_cancellation();
  }
}

void begin_exit() {
  int expected = kRunning;
  if (g_state.compare_exchange_strong(expected, kExiting) || expected == kExiting) return;
  finish_cancellation();
}

void park_for_cancellation() {
  for (;;) ::pause();
}

}  // namespace test_runner
