#include "test_runner/runner_processes/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "test_runner/runner_processes/cancellation.h"
#include "test_runner/runner_processes/children.h"
#include "test_runner/runner_processes/job_control.h"
#include "test_runner/runner_processes/leftovers.h"

namespace test_runner {

namespace {

thread_local ChildWatch* t_watch = nullptr;

// The calling thread stops for good in a cancellation: its watch says so first, and rings.
[[noreturn]] void park() {
  if (t_watch != nullptr) {
    {
      const std::lock_guard lock(t_watch->lock);
      t_watch->phase = ChildWatch::Phase::Parked;
    }
    if (t_watch->bell != nullptr) t_watch->bell->ring();
  }
  park_for_cancellation();
}

// The runner time limit in seconds; 0 for none.
std::atomic<std::int64_t> g_runner_time_limit{0};

// Written before the tests' threads start, which then only read it.
std::string& runner_time_limit_origin_text() {
  static std::string origin;
  return origin;
}

std::atomic<bool> g_capture_output{false};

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
  int error_pipe;    // write end, close-on-exec: an exec failure's errno goes here
  int output;        // write end of the output pipe, made descriptors 1 and 2; -1 for none
  int inherited[2];  // close-on-exec descriptors that the child keeps open across exec; or -1
  pid_t parent;      // this process: the child's parent while this process lives
  int reset[8];      // signals the child sets to their default action: at most the eight handled
  int reset_count;
  bool own_group;  // the child leads a process group of its own
};

ChildSetup child_setup(const char* path, char* const* argv, char* const* envp, int error_pipe,
                       int output, std::span<const int> inherited) {
  assert(inherited.size() <= 2);
  ChildSetup setup{path,       argv,
                   envp,       error_pipe,
                   output,     {-1, -1},
                   ::getpid(), {SIGPIPE, SIGCHLD},
                   2,          !runner_shares_terminal_job()};
  std::copy(inherited.begin(), inherited.end(), setup.inherited);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    if (is_cancellation_signal_handled(signal)) setup.reset[setup.reset_count++] = signal;
  }
  for (const int signal : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    if (is_stop_signal_handled(signal)) setup.reset[setup.reset_count++] = signal;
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
  if (setup.own_group) (void)::setpgid(0, 0);
  // Ignored SIGPIPE and SIGCHLD would pass through exec; handled signals must not run this
  // process's handler before the exec. Other dispositions pass through as they are.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int i = 0; i < setup.reset_count; ++i) ::sigaction(setup.reset[i], &default_action, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);  // NOLINT(concurrency-mt-unsafe): one thread here
  if (setup.output >= 0) {                      // dup2 leaves the new descriptors open across exec
    if (::dup2(setup.output, 1) < 0 || ::dup2(setup.output, 2) < 0) {
      const int error = errno;
      [[maybe_unused]] const ssize_t n = ::write(setup.error_pipe, &error, sizeof error);
      ::_exit(127);
    }
  }
  // The flag belongs to the child's own descriptor table: the parent's copy stays close-on-exec.
  for (const int fd : setup.inherited) {
    if (fd >= 0) (void)::fcntl(fd, F_SETFD, 0);
  }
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

// What a runner left running once it has been reaped: the rest of its group when it led one;
// else, once no other runner runs, the orphans that came back to this process. Either way they
// are ended before the runner's test goes on (and lets its device go).
void end_what_is_left(pid_t pid, bool own_group) {
  if (own_group) {
    end_group_leftovers(pid, kCancellationGrace);
  } else if (count_running_children() == 0 && spawns_under_way() == 0) {
    end_adopted_orphans(kCancellationGrace);
  }
}

// Waits until `pid` has ended without reaping it, then removes it from the children that a
// cancellation ends, then reaps it and ends what it left running. 0 or the errno of the wait.
// A runner ended by a cancellation signal that this process did not send it (`timed_out`) may
// have got it with the process: Ctrl-C reaches the terminal's whole foreground group, and a job's
// manager (Slurm's scancel or time limit, a control group's kill) signals every process of the
// job at once. The signal's handler gets a moment to come, so that its test is cancelled, not
// failed by the signal.
int wait_and_reap(pid_t pid, int& status, bool own_group, bool timed_out) {
  int error = 0;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
      if (const int ended_by = signal_that_ended(info); !timed_out && ended_by != 0) {
        await_cancellation_by(ended_by);
      }
      break;
    }
    if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  if (!forget_runner(pid)) {
    // What is left in its group receives SIGKILL when the process ends.
    if (own_group) (void)add_child(pid, true);
    park();
  }
  if (error != 0) return error;
  // Kept among the children meanwhile (an ended one), so that a cancellation's SIGKILL and the
  // process's end reach what is left in its group too.
  const bool kept = own_group && add_child(pid, true);
  const int reaped = reap(pid, status);
  end_what_is_left(pid, own_group);
  if (kept) (void)remove_child(pid);
  return reaped;
}

// The calling thread's watch shows `pid`, started at `started` from `path`.
void watch(pid_t pid, const char* path, MonotonicClock::time_point started) {
  if (t_watch == nullptr) return;
  const std::lock_guard lock(t_watch->lock);
  t_watch->program = path;
  t_watch->pid = pid;
  t_watch->started = started;
  t_watch->phase = ChildWatch::Phase::Running;
}

// Starts the child on the calling thread with every signal blocked, so that the child begins
// with no handler able to run and a cancellation cannot come between its start and its
// registration; the thread's watch shows it before the start ends (await_spawns). The error
// pipe exists only between begin_spawn and end_spawn, where no fork() of another thread can copy
// it. Returns its pid, or the errno of the start.
// A started child, and the reading end of its output pipe (-1 without one).
struct Started {
  pid_t pid;
  int output;
  bool own_group;
};

// The output pipe of a child: the reading end non-blocking, both ends close-on-exec. False (and
// errno) when it cannot be made.
bool make_output_pipe(int (&ends)[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  // A larger pipe lets a runner that prints much go on while its output is read, with fewer
  // switches between the two (the system may refuse: then the default size serves).
  (void)::fcntl(ends[0], F_SETPIPE_SZ, 1 << 20);
  if (::fcntl(ends[0], F_SETFL, O_NONBLOCK) == 0) return true;
  const int error = errno;
  ::close(ends[0]);
  ::close(ends[1]);
  errno = error;
  return false;
}

Result<Started, OsError> start_child(const char* path, char* const* argv, char* const* envp,
                                     MonotonicClock::time_point started, bool capture_output,
                                     std::span<const int> inherited) {
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &saved);
  if (!begin_runner_start()) {
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (!is_report_thread()) park();
    return Unexpected{OsError{ECANCELED}};
  }
  int error_pipe[2];
  int output[2] = {-1, -1};
  int error = 0;
  pid_t pid = -1;
  bool own_group = false;
  if ((capture_output && !make_output_pipe(output)) || ::pipe2(error_pipe, O_CLOEXEC) != 0) {
    error = errno;
  } else {
    const ChildSetup setup = child_setup(path, argv, envp, error_pipe[1], output[1], inherited);
    pid = ::vfork();
    if (pid == 0) exec_child(setup);
    if (pid < 0) error = errno;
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
        register_runner(pid, setup.own_group);
        own_group = setup.own_group;
        watch(pid, path, started);
      }
    }
    ::close(error_pipe[0]);
  }
  if (output[1] >= 0) ::close(output[1]);
  end_spawn();
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (error != 0) {
    if (output[0] >= 0) ::close(output[0]);
    return Unexpected{OsError{error}};
  }
  return Started{pid, output[0], own_group};
}

// The calling thread's child `pid` has been reaped: its watch no longer shows it.
void unwatch(pid_t pid) {
  if (t_watch == nullptr) return;
  const std::lock_guard lock(t_watch->lock);
  if (t_watch->pid != pid) return;
  t_watch->program.clear();
  t_watch->pid = 0;
  t_watch->output = nullptr;
  t_watch->phase = ChildWatch::Phase::Finishing;
}

// The output pipe of a child being waited for.
struct OutputPipe {
  int fd = -1;
  KeptOutput* kept = nullptr;
  std::string buffer;  // for each read
  bool open = false;   // not yet at its end

  OutputPipe(int pipe_fd, KeptOutput* output)
      : fd(pipe_fd), kept(output), open(pipe_fd >= 0 && output != nullptr) {
    if (open) buffer.resize(std::size_t{256} << 10);
  }

  // Reads what the pipe holds now, a few MiB at most, so that a writer that never pauses still
  // leaves the wait its turn.
  void read_available() {
    for (int reads = 0; open && reads < 16; ++reads) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0) {
        kept->add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
      } else if (errno == EAGAIN) {
        return;
      }
    }
  }
};

// A deadline that moves later by the time this process spends stopped after `stopped_before`.
struct RunningDeadline {
  MonotonicClock::time_point at;
  std::chrono::nanoseconds stopped_before;

  MonotonicClock::time_point when() const { return at + (stopped_time() - stopped_before); }
};

// Whether `pid` has ended (it is not reaped) before `deadline` (none: waits until it has), reading
// its output pipe meanwhile, and what is left in it once it has ended. Waits on a descriptor of
// the process, or, where the system has none, looks every 10 milliseconds.
bool ends_before(pid_t pid, std::optional<RunningDeadline> deadline, OutputPipe& output) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  for (;;) {
    // A child that cannot be waited for counts as ended: the wait proper reports the error.
    ended = has_ended(pid);
    if (ended) break;
    long long millis = -1;
    if (deadline) {
      const auto left = deadline->when() - MonotonicClock::now();
      if (left <= std::chrono::nanoseconds::zero()) break;
      millis =
          std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60'000);
    }
    if (fd < 0) millis = millis < 0 ? 10 : std::min<long long>(millis, 10);
    pollfd watched[2];
    nfds_t count = 0;
    if (fd >= 0) watched[count++] = pollfd{fd, POLLIN, 0};
    if (output.open) watched[count++] = pollfd{output.fd, POLLIN, 0};
    if (count == 0) {
      const timespec pause{0, static_cast<long>(millis) * 1'000'000};
      ::nanosleep(&pause, nullptr);
    } else if (::poll(watched, count, static_cast<int>(millis)) > 0 && output.open &&
               watched[count - 1].revents != 0) {
      output.read_available();
    }
  }
  if (ended) output.read_available();  // what is there now; later writers are not waited for
  if (fd >= 0) ::close(fd);
  return ended;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    OutputPipe pipe(output_fd_, output_.get());
    (void)ends_before(pid_, std::nullopt, pipe);
    int status = 0;
    (void)wait_and_reap(pid_, status, own_group_, timed_out_);
    unwatch(pid_);
  }
  if (output_fd_ >= 0) ::close(output_fd_);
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
    if (pair.unset) {
      entries.erase(std::remove_if(entries.begin(), entries.end(), same_name), entries.end());
      continue;
    }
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
                                            std::span<const EnvironmentPair> overrides,
                                            std::span<const int> inherited_fds) {
  std::vector<std::string> environment = child_environment(current_environment(), overrides);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string argument0 = path;
  char* argv[] = {argument0.data(), nullptr};

  adopt_runner_orphans();
  const auto started = MonotonicClock::now();
  const auto stopped_before = stopped_time();
  const bool capture = g_capture_output.load();
  auto child = start_child(path.c_str(), argv, envp.data(), started, capture, inherited_fds);
  if (!child) return Unexpected{child.error()};
  std::shared_ptr<KeptOutput> output;
  if (child->output >= 0) {
    output = std::make_shared<KeptOutput>();
    if (t_watch != nullptr) {
      const std::lock_guard lock(t_watch->lock);
      t_watch->output = output;
    }
  }
  return ChildProcess(child->pid, started, child->output, std::move(output), child->own_group,
                      stopped_before);
}

void watch_children_of_this_thread(ChildWatch* watch) { t_watch = watch; }

void watch_device_wait(std::string_view devices) {
  if (t_watch == nullptr) return;
  const std::lock_guard lock(t_watch->lock);
  t_watch->device_wait = devices;
}

Result<WaitStatus, OsError> wait_for(ChildProcess& child) {
  assert(child.pid_ > 0);
  const pid_t pid = child.pid_;
  child.pid_ = -1;
  if (child.output_fd_ >= 0) {
    OutputPipe pipe(child.output_fd_, child.output_.get());
    (void)ends_before(pid, std::nullopt, pipe);
    ::close(std::exchange(child.output_fd_, -1));
  }
  int status = 0;
  const int error = wait_and_reap(pid, status, child.own_group_, child.timed_out_);
  unwatch(pid);
  if (error != 0) return Unexpected{OsError{error}};
  return WaitStatus{status};
}

Result<LimitedWait, OsError> wait_within(ChildProcess& child, std::chrono::nanoseconds limit,
                                         std::chrono::nanoseconds grace) {
  assert(child.pid_ > 0);
  const pid_t pid = child.pid_;
  LimitedWait waited;
  OutputPipe pipe(child.output_fd_, child.output_.get());
  // Not reaped yet: the pid, and the id of the group it leads, are still this child's.
  const pid_t target = child.own_group_ ? -pid : pid;
  if (!ends_before(pid, RunningDeadline{child.started_ + limit, child.stopped_before_}, pipe)) {
    child.timed_out_ = true;
    ::kill(target, SIGTERM);
    ::kill(target, SIGCONT);
    waited.timed_out = true;
    waited.killed =
        !ends_before(pid, RunningDeadline{MonotonicClock::now() + grace, stopped_time()}, pipe);
    // Still running after the grace; or ended, and what it started and left running in its
    // group goes with it.
    if (waited.killed || child.own_group_) ::kill(target, SIGKILL);
  }
  auto status = wait_for(child);
  if (!status) return Unexpected{status.error()};
  waited.status = *status;
  return waited;
}

void set_runner_output_capture(bool capture) { g_capture_output.store(capture); }

bool runner_output_capture() { return g_capture_output.load(); }

void set_runner_time_limit(std::optional<std::chrono::seconds> limit, std::string origin) {
  // Far beyond any run, and far below what the clock's nanoseconds can add without overflow.
  constexpr std::int64_t kLongest = std::int64_t{1} << 32;
  g_runner_time_limit.store(limit ? std::min<std::int64_t>(limit->count(), kLongest) : 0);
  runner_time_limit_origin_text() = std::move(origin);
}

const std::string& runner_time_limit_origin() { return runner_time_limit_origin_text(); }

std::optional<std::chrono::seconds> runner_time_limit() {
  const std::int64_t seconds = g_runner_time_limit.load();
  if (seconds <= 0) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace test_runner
