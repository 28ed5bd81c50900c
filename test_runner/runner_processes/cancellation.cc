#include "test_runner/runner_processes/cancellation.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <time.h>
#include <utility>

#include "test_runner/platform/signal_action.h"
#include "test_runner/platform/signal_name.h"
#include "test_runner/platform/threads.h"
#include "test_runner/runner_processes/children.h"
#include "test_runner/runner_processes/leftovers.h"

namespace test_runner {

namespace {

constexpr int kCancellationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The process's state: running, cancelling (the number of the signal that started it) or
// exiting by its own exit status.
constexpr int kRunning = 0;
constexpr int kExiting = -1;
std::atomic<int> g_state{kRunning};

// Runner executables that a cancellation sent SIGTERM to.
std::atomic<int> g_terminated{0};

// Bit n set: signal n has the cancellation handler.
std::atomic<unsigned long> g_handled{0};

// The cancellation event, an eventfd written once by the handler and never read; -1 while there
// is no watcher.
std::atomic<int> g_event_fd{-1};
// The watcher's own wake-ups, written by a waiting thread whose runner ended during a
// cancellation and by finish_cancellation; read by the watcher.
int g_wake_fd = -1;
std::atomic<bool> g_report_done{false};
// A second cancellation signal came: the grace ends now, and the report is completed without
// waiting for anything else.
std::atomic<bool> g_grace_cut{false};
// Readable for good from the second cancellation signal on; -1 while there is no watcher.
int g_hurry_fd = -1;
// How long the report has after a second cancellation signal before the process ends anyway.
constexpr std::chrono::seconds kAfterSecondSignal{1};

// The console write under way (see begin_console_write): its thread (0 for none) and the count
// of console writes begun, by which the watcher tells a write that does not return; whether the
// watcher cut it short; the signal that interrupts it (0 when none could be had).
std::atomic<pthread_t> g_console_writer{0};
std::atomic<std::uint64_t> g_console_writes{0};
std::atomic<bool> g_console_cut{false};
int g_interrupt_signal = 0;
// How long a console write may take during a cancellation before it counts as stuck.
constexpr std::chrono::milliseconds kStuckWrite{20};
// The cancellation's signal once the handler has sent SIGTERM to every registered runner: what
// the run loop and the watcher wait for (g_state changes before that).
std::atomic<int> g_handled_signal{0};

thread_local bool t_report_thread = false;

// The watcher's walks over the children: a runner's thread that goes on through a cancellation
// removes its runner under it, so that no walk holds the pid once it is reaped.
std::mutex g_walk_lock;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler reads the state and the event's descriptor");

void sleep_briefly() {
  const timespec pause{0, 5'000'000};
  ::nanosleep(&pause, nullptr);
}

std::chrono::nanoseconds monotonic_now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void add_one(int fd) {
  if (fd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void wake_watcher() {
  if (g_event_fd.load() >= 0) add_one(g_wake_fd);
}

bool cancelling() { return g_state.load() > kRunning; }

// SIGKILL to a child that is still running, and to whatever still runs in its process group.
// Async-signal-safe.
void kill_if_running(int pid, int target, void*) {
  if (target < 0 || !has_ended(pid)) ::kill(target, SIGKILL);
}

// `*signal` to the process group of a registered child that leads one: what a runner started
// goes with it. Async-signal-safe.
void signal_group(int, int target, void* signal) {
  if (target < 0) ::kill(target, *static_cast<const int*>(signal));
}

// SIGKILL to whatever still runs in the process groups of the registered children, once they
// have ended: nothing a runner started outlives a cancelled run. Async-signal-safe.
void kill_groups() {
  int kill = SIGKILL;
  for_each_child(signal_group, &kill);
}

// Ends the process by `signal`: its default action, unblocked, raised on this thread.
[[noreturn]] void end_by_signal(int signal) {
  raise_by_default_action(signal);
  // Not reached where the signal acts at once. A runtime that delivers signals late (a
  // sanitizer's does, at its next blocking call) gets a moment to act on it first.
  for (int i = 0; i < 100; ++i) {
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ::_exit(128 + signal);
}

// Without a watcher: every registered child has had SIGTERM; SIGKILL to those still running
// after the grace, or at a second signal; returns when none is running. Async-signal-safe.
void end_children_here() {
  while (spawns_under_way() > 0) sleep_briefly();
  const auto deadline = monotonic_now() + kCancellationGrace;
  for (;;) {
    if (monotonic_now() >= deadline || g_grace_cut.load()) for_each_child(kill_if_running, nullptr);
    if (count_running_children() == 0) return;
    sleep_briefly();
  }
}

// The cancellation handler: only async-signal-safe calls, no allocation, no lock. The first
// cancellation signal marks the process and sends SIGTERM to every running child; one arriving
// later during the run's cancellation cuts the grace short (the watcher sends SIGKILL at once),
// and otherwise returns at once.
void on_cancellation_signal(int signal) {
  const int saved_errno = errno;
  int expected = kRunning;
  if (!g_state.compare_exchange_strong(expected, signal)) {
    if (expected > kRunning) {
      g_grace_cut.store(true);
      if (g_event_fd.load() >= 0) add_one(g_hurry_fd);
      wake_watcher();
    }
    errno = saved_errno;
    return;
  }
  // A runner that has ended already is set aside: its result stands, unless this very signal
  // ended it (the terminal's Ctrl-C reaches the whole foreground group at once, and a job's
  // manager, Slurm or a control group's kill, signals every process of the job): then it was
  // cancelled with the run. One still running is marked before it receives SIGTERM (and
  // SIGCONT, so that a stopped one acts on it), so that its thread knows, whenever it gets there.
  for_each_child(
      [](int pid, int target, void* received) {
        if (has_ended(pid)) {
          const bool cancelled_with_the_run =
              end_signal_of(pid) == *static_cast<const int*>(received);
          (void)mark_child(pid, cancelled_with_the_run ? ChildMark::Signalled : ChildMark::Ended);
        } else if (mark_child(pid, ChildMark::Signalled) && ::kill(target, SIGTERM) == 0) {
          ::kill(target, SIGCONT);
          g_terminated.fetch_add(1);
        }
      },
      &signal);
  const int event = g_event_fd.load();
  if (event < 0) {
    end_children_here();
    kill_groups();
    end_by_signal(signal);
  }
  g_handled_signal.store(signal);
  add_one(event);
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
    line += "-second grace; press Ctrl-C again to end ";
    line += terminated == 1 ? "it" : "them";
    line += " now";
  }
  line += '\n';
  return line;
}

// Writes `line` on standard error unless it stays full for a moment: the watcher must never be
// held by a reader that stopped reading.
void write_if_writable(const std::string& line) {
  pollfd err{2, POLLOUT, 0};
  if (::poll(&err, 1, static_cast<int>(kStuckWrite.count())) == 1 && (err.revents & POLLOUT) != 0) {
    [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
  }
}

// Waits until `fd` is readable or `timeout` has passed (for ever when negative), and consumes
// what it holds when `consume`.
void wait_readable(int fd, std::chrono::nanoseconds timeout, bool consume) {
  pollfd watched{fd, POLLIN, 0};
  const long long millis =
      timeout < timeout.zero() ? -1 : std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  (void)::poll(&watched, 1, static_cast<int>(std::min(millis, 1000LL)));
  if (!consume) return;
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

// The watcher's part of a cancellation by `signal`, from the moment the event is readable.
[[noreturn]] void carry_out_cancellation(int signal) {
  const auto deadline = monotonic_now() + kCancellationGrace;
  // What runners left behind outside their groups goes with the run too.
  signal_adopted_orphans(SIGTERM);
  // Starts under way send SIGTERM themselves (register_runner): they are counted once over.
  await_spawns(kCancellationGrace);
  // The console write last seen under way, and since when: looked at from the signal on, so
  // that a standard error that takes its time with the line below delays nothing.
  std::uint64_t seen_write = g_console_writes.load();
  auto seen_since = monotonic_now();
  write_if_writable(cancelling_line(signal, g_terminated.load()));
  bool killed = false;
  std::chrono::nanoseconds cut_at{-1};  // when the second signal was seen
  for (;;) {
    const auto now = monotonic_now();
    // A second signal: the runners get SIGKILL at once and the report is completed; the console
    // keeps what goes through, and a write to it that does not return is cut short at once.
    const bool cut = g_grace_cut.load();
    if (cut && cut_at.count() < 0) cut_at = now;
    // A console write that does not return holds up the other reports: it is cut short, with
    // a signal to its thread for as long as it goes on.
    const pthread_t writer = g_console_writer.load();
    const std::uint64_t write = g_console_writes.load();
    if (writer == 0 || (write != seen_write && !cut)) {
      seen_write = write;
      seen_since = now;
    } else if ((cut || now - seen_since >= kStuckWrite) && g_interrupt_signal != 0 &&
               !g_report_done.load()) {
      g_console_cut.store(true);
      ::pthread_kill(writer, g_interrupt_signal);
    }
    const bool late = now >= deadline;
    std::unique_lock walk(g_walk_lock);
    if ((late || cut) && !killed) {
      for_each_child(kill_if_running, nullptr);
      killed = true;
    }
    // A start under way registers its runner and sends it SIGTERM itself; after the grace (or a
    // second signal) it is left to its parent-death signal.
    const bool children_left =
        count_running_children() > 0 || (!late && !cut && spawns_under_way() > 0);
    walk.unlock();
    // The report is waited for until the grace ends, or for a second after a second signal;
    // so are the runners, which have had SIGKILL by then.
    const bool out_of_time = late || (cut && now - cut_at >= kAfterSecondSignal);
    if ((!children_left && (late || g_report_done.load())) || out_of_time) {
      walk.lock();
      kill_groups();
      signal_adopted_orphans(SIGKILL);
      end_by_signal(signal);
    }
    // While the report is written, console writes are looked at every 5 ms, every millisecond
    // after a second signal.
    const bool watch_closely = killed || !g_report_done.load();
    const auto pause = cut ? std::chrono::nanoseconds(std::chrono::milliseconds(1))
                           : std::chrono::nanoseconds(std::chrono::milliseconds(5));
    wait_readable(g_wake_fd, watch_closely ? pause : deadline - now, true);
  }
}

// The watcher's own copy of the event's descriptor, set before the thread starts.
int g_watcher_event_fd = -1;

void* watch(void*) {
  const int fd = g_watcher_event_fd;
  for (;;) {
    wait_readable(fd, std::chrono::nanoseconds(-1), false);
    if (const int signal = g_handled_signal.load(); signal > 0) carry_out_cancellation(signal);
  }
}

// fork(): the child gets none of the cancellation machinery. Its copy of the handler would
// signal the parent's children; it has no watcher. The cancellation signals stay blocked on the
// forking thread across the fork, so that one sent to the child at once waits until the child
// has its default action back.
thread_local sigset_t t_mask_before_fork;

void block_cancellation_for_fork() {
  sigset_t cancelling;
  sigemptyset(&cancelling);
  for (const int signal : kCancellationSignals) sigaddset(&cancelling, signal);
  ::pthread_sigmask(SIG_BLOCK, &cancelling, &t_mask_before_fork);
}

void unblock_cancellation_after_fork() {
  ::pthread_sigmask(SIG_SETMASK, &t_mask_before_fork, nullptr);
}

void forget_cancellation_in_fork_child() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (const int signal : kCancellationSignals) {
    if (is_cancellation_signal_handled(signal)) ::sigaction(signal, &default_action, nullptr);
  }
  g_handled.store(0);
  g_terminated.store(0);
  const int fd = g_event_fd.exchange(-1);
  if (fd >= 0) {
    ::close(fd);
    ::close(g_wake_fd);
    g_wake_fd = -1;
    ::close(g_hurry_fd);
    g_hurry_fd = -1;
  }
  g_state.store(kRunning);
  g_handled_signal.store(0);
  g_report_done.store(false);
  g_grace_cut.store(false);
  g_console_writer.store(0);
  g_console_cut.store(false);
  t_report_thread = false;
  unblock_cancellation_after_fork();
}

}  // namespace

std::string_view cancellation_signal_name(int signal) {
  const std::string_view name = signal_name(signal);
  return name.empty() ? "a signal" : name;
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
  // The signal that cuts a stuck console write short: a handler that does nothing, installed
  // without SA_RESTART, so that the write it interrupts returns. Taken only while no one else
  // set its disposition (an ignored signal would reach the runners ignored).
  const int interrupt = SIGRTMIN + 1;
  struct sigaction current {};
  if (::sigaction(interrupt, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction wake {};
    wake.sa_handler = [](int) {};
    sigemptyset(&wake.sa_mask);
    if (::sigaction(interrupt, &wake, nullptr) == 0) g_interrupt_signal = interrupt;
  }
  static const bool fork_handled = [] {
    // The starts' handlers go first: before a fork the signals are blocked, then the starts
    // waited for; after it the starts' lock is released, then the signals unblocked.
    prepare_children_for_fork();
    on_fork(block_cancellation_for_fork, unblock_cancellation_after_fork,
            forget_cancellation_in_fork_child);
    return true;
  }();
  (void)fork_handled;
}

bool is_cancellation_signal_handled(int signal) {
  return signal > 0 && signal < 64 && (g_handled.load() & (1UL << signal)) != 0;
}

void start_cancellation_watch() {
  static const bool started = [] {
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event < 0) return false;
    g_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_hurry_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_wake_fd < 0 || g_hurry_fd < 0) {
      ::close(event);
      if (g_wake_fd >= 0) ::close(std::exchange(g_wake_fd, -1));
      if (g_hurry_fd >= 0) ::close(std::exchange(g_hurry_fd, -1));
      return false;
    }
    // The watcher runs with every signal blocked, so that the handler never runs on it.
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &saved);
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attributes, std::size_t{256} << 10);
    pthread_t thread{};
    g_watcher_event_fd = event;
    const int code = ::pthread_create(&thread, &attributes, watch, nullptr);
    ::pthread_attr_destroy(&attributes);
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (code != 0) {
      ::close(event);
      ::close(std::exchange(g_wake_fd, -1));
      ::close(std::exchange(g_hurry_fd, -1));
      return false;
    }
    ::pthread_setname_np(thread, "cancellation");
    // A signal that came before this store was handled without a watcher: the handler is
    // ending the process.
    g_event_fd.store(event);
    return true;
  }();
  (void)started;
}

int cancellation_event_fd() { return g_event_fd.load(); }

int cancellation_hurry_fd() { return g_event_fd.load() >= 0 ? g_hurry_fd : -1; }

bool cancellation_hurried() { return g_grace_cut.load(); }

void await_cancellation_by(int signal) {
  if (!is_cancellation_signal_handled(signal)) return;
  constexpr std::chrono::milliseconds kLongest{250};
  const auto deadline = monotonic_now() + kLongest;
  while (g_handled_signal.load() == 0 && monotonic_now() < deadline) {
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

void begin_console_write() {
  g_console_writes.fetch_add(1);
  g_console_writer.store(::pthread_self());
}

void end_console_write() { g_console_writer.store(0); }

bool console_write_cut() { return g_console_cut.load(); }

int cancellation_signal() { return g_handled_signal.load(); }

void mark_report_thread() { t_report_thread = true; }

bool is_report_thread() { return t_report_thread; }

void finish_cancellation() {
  g_report_done.store(true);
  wake_watcher();
  park_for_cancellation();
}

bool begin_runner_start() { return begin_spawn(cancelling); }

void register_runner(int pid, bool own_group) {
  (void)add_child(pid, own_group);
  // The slot is filled before the state is read, and the handler sets the state before it reads
  // the slots: the runner receives SIGTERM from the handler, from here, or from both.
  if (cancelling() && mark_child(pid, ChildMark::Signalled) &&
      ::kill(own_group ? -pid : pid, SIGTERM) == 0) {
    ::kill(own_group ? -pid : pid, SIGCONT);
    g_terminated.fetch_add(1);
  }
}

bool forget_runner(int pid) {
  const ChildMark mark = remove_child(pid);
  // The process is ending by its exit status, and it signals what is left running (begin_exit):
  // a thread whose runner ends now parks, as nobody takes its result.
  if (g_state.load() == kExiting && !t_report_thread) return false;
  // The slot is cleared before the state is read, and the handler sets the state before it
  // reads the slots: either no walk of the cancellation sees this pid, or one may hold it until
  // it is done. The handler's walk is done once its signal is stored, the watcher's under its
  // lock; after both the pid may be reaped.
  if (!cancelling()) return true;
  while (g_handled_signal.load() == 0) sleep_briefly();
  { const std::lock_guard walk(g_walk_lock); }
  // Signalled: the runner was running when the cancellation reached it, and its thread parks.
  // Otherwise it had ended before, and its result stands.
  if (mark != ChildMark::Signalled || t_report_thread) return true;
  wake_watcher();  // one runner fewer to wait for
  return false;
}

void begin_exit() {
  int expected = kRunning;
  if (g_state.compare_exchange_strong(expected, kExiting) || expected == kExiting) {
    // Runners left running (--fail-fast, an output error) receive SIGTERM when this process
    // ends (their parent-death signal); so does what runs in their process groups.
    int terminate = SIGTERM;
    for_each_child(signal_group, &terminate);
    // What runners left behind outside their groups ends with the run.
    end_adopted_orphans(kCancellationGrace);
    return;
  }
  finish_cancellation();
}

void park_for_cancellation() {
  for (;;) ::pause();
}

}  // namespace test_runner
