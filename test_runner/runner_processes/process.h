// Child processes: start a program by absolute path with the inherited standard descriptors and
// an environment derived from this process's, and wait for it to end. A ChildProcess is always
// waited for: one that was started and not yet waited for is waited for by its destructor.
// Functions are safe on any thread; one ChildProcess is used by one thread at a time.
//
// A process forked from this one (without exec) inherits copies of the ChildProcess values and
// watches, which name the parent's children: it must not wait for them. It inherits the settings
// (output capture, time limit) as they are, and the calling thread's watch, if any.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "test_runner/platform/clock.h"
#include "test_runner/platform/doorbell.h"
#include "test_runner/platform/os_error.h"
#include "test_runner/result.h"
#include "test_runner/runner_processes/kept_output.h"

namespace test_runner {

// The raw status a wait reports for a terminated process: 0 is "exited with code 0"; otherwise
// the low seven bits hold the terminating signal (0 when it exited), bit 7 says a core was
// dumped, bits 8 to 15 hold the exit code.
struct WaitStatus {
  int raw = 0;

  bool success() const { return raw == 0; }
};

// A variable set in a child's environment, or, with `unset`, one taken out of it.
struct EnvironmentPair {
  std::string_view name;
  std::string_view value;
  bool unset = false;
};

// How a wait under a time limit went: the wait status, and whether the child was still running
// at the limit (it then received SIGTERM) and at the end of the grace after it (SIGKILL).
struct LimitedWait {
  WaitStatus status;
  bool timed_out = false;
  bool killed = false;
};

class ChildProcess {
 public:
  explicit ChildProcess(int pid, MonotonicClock::time_point started = MonotonicClock::now(),
                        int output_fd = -1, std::shared_ptr<KeptOutput> output = nullptr,
                        bool own_group = false, std::chrono::nanoseconds stopped_before = {})
      : pid_(pid),
        started_(started),
        output_fd_(output_fd),
        output_(std::move(output)),
        own_group_(own_group),
        stopped_before_(stopped_before) {}
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(other.pid_),
        started_(other.started_),
        output_fd_(other.output_fd_),
        output_(std::move(other.output_)),
        own_group_(other.own_group_),
        stopped_before_(other.stopped_before_),
        timed_out_(other.timed_out_) {
    other.pid_ = -1;
    other.output_fd_ = -1;
  }
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Blocks until the process has ended when nobody waited for it.
  ~ChildProcess();

  // The process id; -1 once the process has been waited for.
  int pid() const { return pid_; }
  // When it was started.
  MonotonicClock::time_point started() const { return started_; }
  // What it wrote on its standard output and standard error, when they were captured (see
  // set_runner_output_capture); complete once it has been waited for. Null otherwise.
  const std::shared_ptr<KeptOutput>& output() const { return output_; }

 private:
  friend Result<WaitStatus, OsError> wait_for(ChildProcess& child);
  friend Result<LimitedWait, OsError> wait_within(ChildProcess& child,
                                                  std::chrono::nanoseconds limit,
                                                  std::chrono::nanoseconds grace);

  int pid_;
  MonotonicClock::time_point started_;
  int output_fd_;  // the reading end of the pipe of its standard output and error, or -1
  std::shared_ptr<KeptOutput> output_;
  bool own_group_;  // it leads a process group of its own, which its signals go to
  std::chrono::nanoseconds stopped_before_;  // the time this process had spent stopped at its start
  bool timed_out_ = false;                   // it had SIGTERM at its time limit
};

// What a thread's runner executable is doing: the program and start of the child it started
// last while it still runs. spawn_process and wait_for keep it up to date for the thread that
// asked for it (watch_children_of_this_thread); any thread reads it under its lock.
struct ChildWatch {
  // Where the thread is: before its first runner, with a runner (`Running`, until it is reaped),
  // going on after a runner ended, or stopped for good by a cancellation.
  enum class Phase { Idle, Running, Finishing, Parked };

  std::mutex lock;
  std::string program;  // empty when no child of the thread runs
  int pid = 0;
  MonotonicClock::time_point started{};
  std::shared_ptr<KeptOutput> output;  // what it wrote so far, when that is captured
  std::string device_wait;  // the devices the thread waits for ("0, 1"), while it waits for one
  Phase phase = Phase::Idle;
  Doorbell* bell = nullptr;  // rung (without the lock) when the thread parks; set before use
};

// From now on the calling thread's children are recorded in `watch` (null: nowhere). The watch
// must outlive the calling thread's use of it.
void watch_children_of_this_thread(ChildWatch* watch);

// Records in the calling thread's watch, if any, that it waits for one of `devices` (empty: no
// longer).
void watch_device_wait(std::string_view devices);

// The environment entries ("NAME=VALUE") of a child: `inherited` in its order, with each of
// `overrides` applied in turn: it replaces the first entry of its name in place (dropping later
// entries of that name) or, when the name is absent, is appended; one that is `unset` drops every
// entry of its name. Entries without "=" pass
// through untouched. Precondition: override names are non-empty and hold no "=".
std::vector<std::string> child_environment(std::span<const std::string_view> inherited,
                                           std::span<const EnvironmentPair> overrides);

// Starts the program at `path` (used as given, no PATH search) with the argument vector {path},
// descriptors 0 to 2 inherited, and the environment this process has at the moment of the call,
// in which each of `overrides`, in order, replaces the variable of that name or is added after
// the inherited ones. It leads a process group of its own, unless this process's session has
// descriptor 0 as its controlling terminal (the runner then stays in the shell's job, and reads
// the terminal whenever the job is in the foreground, see job_control.h); the time limit's and
// the cancellation's signals go to that group, so that they reach what the runner starts. Once
// it has ended, what is left of it is ended before its wait returns (leftovers.h). The program
// starts with no signal blocked, SIGPIPE, SIGCHLD and the signals handled for cancellation and
// job control at their default disposition, every other disposition as
// this process has it (an ignored SIGHUP stays ignored), and SIGTERM as its parent-death signal:
// it receives SIGTERM when the calling thread ends, so the caller waits for it on the same
// thread. The child is registered for cancellation until it is waited for. It also inherits
// `inherited_fds` (at most two close-on-exec descriptors of this process, such as a device's
// lock and claim, which stay close-on-exec here, so no other child gets them). Fails with the error
// of the start (ENOENT for a missing file, EACCES when it is not executable, ENOEXEC when it is no
// program).
Result<ChildProcess, OsError> spawn_process(const std::string& path,
                                            std::span<const EnvironmentPair> overrides,
                                            std::span<const int> inherited_fds = {});

// Blocks until `child` has ended, with no time limit, restarting the wait when a signal
// interrupts it. Returns its wait status, or the error of the wait. Either way the child counts
// as waited for afterwards. Precondition: `child` has not been waited for yet.
Result<WaitStatus, OsError> wait_for(ChildProcess& child);

// As wait_for, but a child still running `limit` after its start receives SIGTERM (and SIGCONT,
// so that a stopped child acts on it), and SIGKILL when it is still running `grace` later; the
// time this process spends stopped (job_control.h) does not count (its whole process group, when it
// leads one, and what is left in that group receives SIGKILL once the child has ended); the wait
// goes on until the child has ended.
Result<LimitedWait, OsError> wait_within(ChildProcess& child, std::chrono::nanoseconds limit,
                                         std::chrono::nanoseconds grace);

// Whether children started from now on write their standard output and standard error into one
// pipe that their wait reads (into ChildProcess::output), instead of to descriptors 1 and 2 (the
// default). The wait ends when the child has ended: what its own children still write after that
// is not read. Any thread.
void set_runner_output_capture(bool capture);
bool runner_output_capture();

// The time limit of runner executables for the run (none by default) and the setting it came
// from, as a timed-out test's failure message names it ("NAVO_RUNNER_TIMEOUT=600"): set by the
// run loop before any test starts, read by the suite's cases from any thread.
void set_runner_time_limit(std::optional<std::chrono::seconds> limit, std::string origin);
std::optional<std::chrono::seconds> runner_time_limit();
const std::string& runner_time_limit_origin();

}  // namespace test_runner
