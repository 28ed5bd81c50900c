#include "test_runner/runner_processes/job_control.h"

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <time.h>

#include "test_runner/platform/signal_action.h"
#include "test_runner/platform/threads.h"
#include "test_runner/runner_processes/children.h"

namespace test_runner {

namespace {

constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Bit n set: stop signal n has the handler.
std::atomic<unsigned long> g_handled{0};
// Nanoseconds spent stopped, stops that ended; and the start of a stop under way (0: none).
std::atomic<std::int64_t> g_stopped{0};
std::atomic<std::int64_t> g_stop_began{0};

static_assert(std::atomic<std::int64_t>::is_always_lock_free,
              "the signal handler keeps the stopped time");

std::int64_t monotonic_nanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

struct sigaction stop_handler();

// `*signal` to the process group of a registered runner that leads one. Async-signal-safe.
void signal_group(int, int target, void* signal) {
  if (target < 0) ::kill(target, *static_cast<const int*>(signal));
}

// The stop handler: the runners in groups of their own stop first, then this process stops by the
// signal's default action (the system does not stop a process group that no shell controls any
// more: then the raise does nothing); once continued, the stopped time is kept and the runners
// continue too. Only async-signal-safe calls.
void on_stop_signal(int signal) {
  const int saved_errno = errno;
  const std::int64_t began = monotonic_nanoseconds();
  g_stop_began.store(began);
  int stop = SIGTSTP;
  for_each_child(signal_group, &stop);
  raise_by_default_action(signal);
  // Continued (or never stopped). Blocked again until the handler returns, which puts the
  // signal mask back.
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  ::pthread_sigmask(SIG_BLOCK, &just_this, nullptr);
  const struct sigaction handler = stop_handler();
  ::sigaction(signal, &handler, nullptr);
  g_stopped.fetch_add(monotonic_nanoseconds() - began);
  g_stop_began.store(0);
  int resume = SIGCONT;
  for_each_child(signal_group, &resume);
  errno = saved_errno;
}

struct sigaction stop_handler() {
  struct sigaction handler {};
  handler.sa_handler = &on_stop_signal;
  handler.sa_flags = SA_RESTART;
  sigemptyset(&handler.sa_mask);
  for (const int signal : kStopSignals) sigaddset(&handler.sa_mask, signal);
  return handler;
}

void forget_job_control_in_fork_child() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (const int signal : kStopSignals) {
    if (is_stop_signal_handled(signal)) ::sigaction(signal, &default_action, nullptr);
  }
  g_handled.store(0);
  g_stopped.store(0);
  g_stop_began.store(0);
}

}  // namespace

void install_job_control_handlers() {
  static const bool installed = [] {
    const struct sigaction handler = stop_handler();
    for (const int signal : kStopSignals) {
      struct sigaction current {};
      if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
      if (::sigaction(signal, &handler, nullptr) != 0) continue;
      g_handled.fetch_or(1UL << signal);
    }
    on_fork(nullptr, nullptr, forget_job_control_in_fork_child);
    return true;
  }();
  (void)installed;
}

bool is_stop_signal_handled(int signal) {
  return signal > 0 && signal < 64 && (g_handled.load() & (1UL << signal)) != 0;
}

std::chrono::nanoseconds stopped_time() {
  const std::int64_t began = g_stop_began.load();
  const std::int64_t under_way = began == 0 ? 0 : monotonic_nanoseconds() - began;
  return std::chrono::nanoseconds(g_stopped.load() + under_way);
}

bool runner_shares_terminal_job() {
  if (::isatty(0) != 1) return false;
  const pid_t session = ::tcgetsid(0);
  return session > 0 && session == ::getsid(0);
}

}  // namespace test_runner
