/*
 * Holds the behaviours that generated tests can have, picked by kind from the table in body_of. A
 * body derives its name and index from the thread it runs on, takes sizes and delays from
 * settings(), and builds its text with the exported helpers, so expected output can be recomputed
 * from a name, a thread number and a sequence number. A body finishes by returning success, by
 * raising or throwing, or by ending the process through std::terminate. The forking bodies prepare
 * what the child needs before the fork, keep the child from returning into the test, and bound the
 * waits for children they reap.
 */
#include "tests/synthetic/synthetic_bodies.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hardware_suite/hardware_cases.h"
#include "hardware_suite/workspace_root.h"
#include "test_runner/capture/failure.h"

namespace synthetic {

namespace {

using test_runner::BodyResult;
using test_runner::SourceLocation;

// Reported with small fixed line numbers, 1 to 8, that label the kind of failure and not the real
// line. They stay the same when code moves.
constexpr std::string_view kSourceFile = "tests/synthetic/synthetic_bodies.cc";

// The generated test this thread runs: its name, and the index after the last '_' (0 on the
// calling-thread fallback, whose thread is "main").
struct Identity {
  std::string name;
  std::size_t index = 0;
};

// Must run on the body's own thread. "fail_00042" gives index 42, built digit by digit as 4 and
// then 42. A name without an underscore, or with anything but digits after the last one, keeps its
// full text and gets index 0.
Identity identity() {
  Identity who{std::string(test_runner::thread_report_name()), 0};
  const std::size_t underscore = who.name.rfind('_');
  if (underscore == std::string::npos) return who;
  for (std::size_t i = underscore + 1; i < who.name.size(); ++i) {
    const char c = who.name[i];
    if (c < '0' || c > '9') return {who.name, 0};
    who.index = who.index * 10 + static_cast<std::size_t>(c - '0');
  }
  return who;
}

std::ostream& stream_for(std::size_t seq) {
  switch (seq % 3) {
    case 0:
      return std::cout;
    case 1:
      return std::cerr;
    default:
      return std::clog;
  }
}

void print_lines(const std::string& name, std::size_t thread, std::size_t count) {
  // Each line is built whole and inserted with a single <<, in rising order of seq.
  for (std::size_t seq = 0; seq < count; ++seq) stream_for(seq) << print_line(name, thread, seq);
}

BodyResult pass() { return BodyResult::success(); }

// Has no return statement: it relies on raise_failure leaving by an exception.
BodyResult fail() {
  test_runner::raise_failure(failure_message(identity().name), SourceLocation{kSourceFile, 1, 1});
}

BodyResult foreign() { throw std::runtime_error("foreign exception in " + identity().name); }

BodyResult print() {
  const Identity who = identity();
  print_lines(who.name, 0, lines_per_thread(settings().print_bytes, 1));
  return BodyResult::success();
}

BodyResult printfail() {
  // Printing comes first so that the failing test already has output when it raises. The result of
  // print() is dropped.
  print();
  return fail();
}

BodyResult threads() {
  const Identity who = identity();
  const std::size_t count = settings().print_threads;
  // The total is shared out: the default 4096 bytes over 4 threads make 16 lines of 64 bytes for
  // each.
  const std::size_t lines = lines_per_thread(settings().print_bytes, count);
  std::vector<std::thread> started;
  started.reserve(count);
  // Numbering starts at 1 because 0 stands for the body's own thread in print_line.
  for (std::size_t thread = 1; thread <= count; ++thread) {
    started.emplace_back(print_lines, who.name, thread, lines);
  }
  // Joined before returning, so the threads' output is written before the result is handed over.
  for (std::thread& thread : started) thread.join();
  return BodyResult::success();
}

BodyResult child() {
  const Identity who = identity();
  // Index 5 gives exit code 6, passed as FAKE_RUNNER_EXIT=6; index 2 gives SIGKILL, passed as
  // FAKE_RUNNER_SIGNAL=9. For a missing executable the environment still carries exit code 0.
  const ChildPlan plan = child_plan(who.index);
  const std::string sleep_ms = std::to_string(settings().child_sleep_ms);
  const std::string said = "runner of " + who.name + "\n";
  const std::string code = std::to_string(plan.signal != 0 ? plan.signal : plan.exit_code);
  const test_runner::EnvironmentPair environment[] = {
      {"FAKE_RUNNER_SLEEP_MS", sleep_ms},
      {"FAKE_RUNNER_STDOUT", said},
      {"FAKE_RUNNER_STDERR", said},
      {plan.signal != 0 ? "FAKE_RUNNER_SIGNAL" : "FAKE_RUNNER_EXIT", code}};
  // These strings are named locals so that they live until run_runner returns, even if the launch
  // description only refers to them. {status} is left in the text as it stands.
  const std::string launch_message = "launch the runner of " + who.name;
  const std::string failure_message = "the runner of " + who.name + " failed with {status}";
  const hardware_suite::RunnerLaunch launch = {
      .executable = plan.missing ? "target/debug/navo-absent-e2e" : "target/debug/navo-host-e2e",
      .environment = environment,
      .launch_message = launch_message,
      .launch_location = SourceLocation{kSourceFile, 2, 1},
      .failure_message = failure_message,
      .failure_location = SourceLocation{kSourceFile, 3, 1}};
  hardware_suite::run_runner(launch, hardware_suite::workspace_root());
  // Success is returned whatever the plan was, so a runner that fails can fail the test only by
  // run_runner throwing.
  return BodyResult::success();
}

BodyResult block() {
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    // A read error other than EINTR ends the wait as well, so an unusable descriptor 0 does not
    // make this loop spin. Bytes that arrive are discarded.
    if (n == 0 || (n < 0 && errno != EINTR)) return BodyResult::success();
  }
}

BodyResult raiseonthread() {
  const Identity who = identity();
  std::cout << who.name << " before the failure\n";
  // The exception leaves the thread's function, which calls std::terminate, so join() does not
  // return to the body and the success below is not reached.
  std::thread([name = who.name] {
    test_runner::raise_failure("raised on a thread started by " + name,
                               SourceLocation{kSourceFile, 4, 1});
  }).join();
  return BodyResult::success();
}

BodyResult printraise() {
  print();
  std::thread([name = identity().name] {
    test_runner::raise_failure("raised on a thread started by " + name,
                               SourceLocation{kSourceFile, 4, 1});
  }).join();
  return BodyResult::success();
}

// Returns at once, leaving a thread that waits until standard input ends and then prints
// settings().print_bytes, after the test's result was handed over; "late printing done" on
// descriptor 2 says it has finished.
BodyResult lateprint() {
  // The capture is evaluated on the body's thread, where identity() knows the test, and the
  // detached thread owns its copy of the name after the body has returned.
  std::thread([name = identity().name] {
    block();
    print_lines(name, 1, lines_per_thread(settings().print_bytes, 1));
    constexpr std::string_view kDone = "late printing done\n";
    // Written straight to descriptor 2, past the C++ streams, once the last line has been
    // inserted.
    [[maybe_unused]] const ssize_t n = ::write(2, kDone.data(), kDone.size());
  }).detach();
  return BodyResult::success();
}

// Waits until the file SYNTHETIC_RELEASE_FILE names exists, then passes.
BodyResult waitfile() {
  // When the variable is not set the loop is skipped and the test passes at once; otherwise the
  // file is looked for every 10 ms.
  const char* path = std::getenv("SYNTHETIC_RELEASE_FILE");  // NOLINT(concurrency-mt-unsafe)
  while (path != nullptr && ::access(path, F_OK) != 0) ::usleep(10000);
  return BodyResult::success();
}

// What a child of the "fork" test does: its lines were made before the fork, so that the child
// itself allocates only for its failure report.
[[noreturn]] void fork_child(const std::string& out_line, const std::string& err_line,
                             const std::string& message) {
  std::cout << out_line;
  std::cerr << err_line;
  // The failure is caught here and the child leaves by _exit, so it neither runs on into the
  // parent's test code nor runs exit handlers inherited from the parent.
  try {
    test_runner::raise_failure(message, SourceLocation{kSourceFile, 5, 1});
  } catch (const test_runner::TestFailure&) {
  }
  ::_exit(0);
}

// Waits for `child` at most kForkChildSeconds, then kills it. Returns what went wrong, or
// nothing when it exited with status 0.
std::string wait_bounded(pid_t child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kForkChildSeconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // Returns 0 while the child still runs, which leads to the 1 ms sleep and another look at the
    // deadline.
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      // This is the raw wait status, not the exit code: on Linux an exit with 3 shows as 768 and
      // an end by SIGKILL as 9.
      return "ended with wait status " + std::to_string(status);
    }
    if (ended < 0 && errno != EINTR)
      return "could not be waited for, errno " + std::to_string(errno);
    ::usleep(1000);
  }
  ::kill(child, SIGKILL);
  // Reaps the killed child so that no zombie stays behind. Blocking is acceptable here because
  // SIGKILL cannot be caught or ignored.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return "hung";
}

// Prints "{name} printer {seq}\n" through std::cout, line after line, as long as `allowed` lets it;
// ends when `stop` is set.
void print_bursts(const std::string& name, const std::atomic<std::size_t>& allowed,
                  std::atomic<std::size_t>& printed, const std::atomic<bool>& stop) {
  for (std::size_t seq = 0; !stop.load();) {
    // `allowed` is a total, not a burst size, and forks() only ever raises it, so comparing for
    // equality is enough to stop at the limit.
    if (seq == allowed.load()) {
      std::this_thread::yield();
      continue;
    }
    std::cout << fork_printer_line(name, seq);
    // Stored after the insertion, so a reader that sees n knows that n lines have gone through
    // std::cout.
    printed.store(++seq);
  }
}

BodyResult forks() {
  const Identity who = identity();
  std::atomic<std::size_t> allowed{0};
  std::atomic<std::size_t> printed{0};
  std::atomic<bool> stop{false};
  std::thread printer(print_bursts, who.name, std::cref(allowed), std::ref(printed),
                      std::cref(stop));
  // Trouble is noted here and raised only after the printer is joined. Raising inside the loop
  // would destroy a joinable std::thread and end the process by std::terminate.
  std::string trouble;
  for (std::size_t child = 0; child < kForkChildren && trouble.empty(); ++child) {
    const std::string out_line = fork_child_line(who.name, child, "std::cout");
    const std::string err_line = fork_child_line(who.name, child, "std::cerr");
    const std::string message = "raised in fork child " + std::to_string(child) + " of " + who.name;
    // Forks while the printer is in the middle of a burst of lines, holding the locks of
    // printing much of the time.
    const std::size_t burst_start = allowed.load();
    allowed.store(burst_start + kForkPrinterBurst);
    while (printed.load() < burst_start + 2) std::this_thread::yield();
    // Only the calling thread exists in the child; the printer does not, whatever locks it held at
    // that moment. fork_child does not return, so the lines below run in the parent alone.
    const pid_t pid = ::fork();
    if (pid == 0) fork_child(out_line, err_line, message);
    if (pid < 0) {
      trouble = "fork failed with errno " + std::to_string(errno);
    } else if (const std::string wrong = wait_bounded(pid); !wrong.empty()) {
      trouble = "fork child " + std::to_string(child) + " of " + who.name + " " + wrong;
    }
    while (printed.load() < burst_start + kForkPrinterBurst) std::this_thread::yield();
  }
  // The printer has used up its allowance by now and is only yielding, so stopping it cuts no
  // burst short.
  stop.store(true);
  printer.join();
  if (!trouble.empty()) test_runner::raise_failure(trouble, SourceLocation{kSourceFile, 6, 1});
  std::cout << who.name << " forked " << kForkChildren << " children\n";
  return BodyResult::success();
}

// A child of the process (forked without exec) that pauses until a signal ends it.
pid_t fork_pausing_helper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // pause() returns after a handled signal, so the loop keeps the child from falling through to
    // the return, which belongs to the parent. A failed fork gives the caller -1.
    for (;;) ::pause();
  }
  return pid;
}

// Waits for `child` at most kForkChildSeconds; nothing when it was ended by `signal`, else
// what went wrong.
std::string wait_for_signal_end(pid_t child, int signal) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kForkChildSeconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) {
      // Unlike wait_bounded, a normal exit counts as wrong here, even with status 0: only an end
      // by the expected signal gives the empty string.
      if (WIFSIGNALED(status) && WTERMSIG(status) == signal) return {};
      return "ended with wait status " + std::to_string(status);
    }
    if (ended < 0 && errno != EINTR) return "could not be waited for";
    ::usleep(1000);
  }
  ::kill(child, SIGKILL);
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return "hung";
}

BodyResult forkbacktrace() {
  const Identity who = identity();
  // A failure of the test's own first: with backtraces on, the symbolizer is running now.
  try {
    test_runner::raise_failure("raised before the fork by " + who.name,
                               SourceLocation{kSourceFile, 7, 1});
  } catch (const test_runner::TestFailure&) {
  }
  // Built before the fork, so the child does not have to allocate for the text itself.
  const std::string message = "raised in the fork child of " + who.name;
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      test_runner::raise_failure(message, SourceLocation{kSourceFile, 8, 1});
    } catch (const test_runner::TestFailure&) {
    }
    ::_exit(0);
  }
  if (pid < 0) test_runner::raise_failure("fork failed", SourceLocation{kSourceFile, 6, 1});
  // Covers a child that hangs while reporting its failure: after kForkChildSeconds it is killed
  // and the test fails with "hung".
  if (const std::string wrong = wait_bounded(pid); !wrong.empty()) {
    test_runner::raise_failure("the fork child of " + who.name + " " + wrong,
                               SourceLocation{kSourceFile, 6, 1});
  }
  return BodyResult::success();
}

BodyResult forksignal() {
  const Identity who = identity();
  // Lets the other tests of the run start their runner executables first.
  std::this_thread::sleep_for(std::chrono::milliseconds(settings().fork_ms));
  const pid_t pid = fork_pausing_helper();
  if (pid < 0) test_runner::raise_failure("fork failed", SourceLocation{kSourceFile, 6, 1});
  ::kill(pid, SIGTERM);
  // A helper that inherited a SIGTERM handler which returns would go back to pause() and be
  // reported as "hung", so this checks that the signal still has a deadly effect in a forked
  // child.
  if (const std::string wrong = wait_for_signal_end(pid, SIGTERM); !wrong.empty()) {
    test_runner::raise_failure("the helper of " + who.name + " given SIGTERM " + wrong,
                               SourceLocation{kSourceFile, 6, 1});
  }
  return BodyResult::success();
}

BodyResult forkhold() {
  // Taken before any fork so that each helper can compare it with getppid(), which changes once
  // the test executable has ended and the helper has a new parent.
  const pid_t parent = ::getpid();
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(settings().fork_ms);
  // The default fork_ms of 0 forks nothing. With 100, the 5 ms pause allows about 20 helpers, and
  // they are left running when the body returns.
  while (std::chrono::steady_clock::now() < until) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Holds whatever descriptors it inherited, but the standard ones, until the test
      // executable ends.
      const int null = ::open("/dev/null", O_RDWR);
      // Replacing 0 to 2 keeps the helpers from holding the executable's standard streams open,
      // which would delay end of file for whoever reads them.
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      while (::getppid() == parent) ::usleep(10000);
      ::_exit(0);
    }
    if (pid < 0) test_runner::raise_failure("fork failed", SourceLocation{kSourceFile, 6, 1});
    ::usleep(5000);
  }
  return BodyResult::success();
}

BodyResult spawnloop() {
  const Identity who = identity();
  const std::string launch_message = "launch a runner of " + who.name;
  const std::string failure_message = "a runner of " + who.name + " failed with {status}";
  // One description serves all launches, since nothing in it depends on the round. The empty
  // environment adds no FAKE_RUNNER_ settings.
  const hardware_suite::RunnerLaunch launch = {
      .executable = "target/debug/navo-host-e2e",
      .environment = {},
      .launch_message = launch_message,
      .launch_location = SourceLocation{kSourceFile, 2, 1},
      .failure_message = failure_message,
      .failure_location = SourceLocation{kSourceFile, 3, 1}};
  for (std::size_t i = 0; i < settings().spawns; ++i) {
    hardware_suite::run_runner(launch, hardware_suite::workspace_root());
  }
  return BodyResult::success();
}

BodyResult terminates() {
  std::cout << identity().name << " before terminate\n";
  // The empty function may already have finished, but a std::thread stays joinable until it is
  // joined or detached.
  const std::thread left([] {});
  return BodyResult::success();  // `left` is still joinable: its destructor calls std::terminate
}

}  // namespace

std::string fork_child_line(std::string_view name, std::size_t child, std::string_view stream) {
  return "fork child " + std::to_string(child) + " of " + std::string(name) + " on " +
         std::string(stream) + "\n";
}

std::string fork_printer_line(std::string_view name, std::size_t seq) {
  return std::string(name) + " printer " + std::to_string(seq) + "\n";
}

// Creating the object on the first call is thread-safe, but its fields are plain values without a
// lock, so they must be set before bodies run in parallel.
SyntheticSettings& settings() {
  static SyntheticSettings values;
  return values;
}

std::string print_line(std::string_view name, std::size_t thread, std::size_t seq) {
  std::string line(name);
  line += ' ';
  line += std::to_string(thread);
  line += ' ';
  line += std::to_string(seq);
  line += ' ';
  // Keeps the resize below a pure padding step. For "print_00003", thread 0, seq 7 the text is 16
  // characters, 47 dots bring it to 63, and the line feed makes 64.
  assert(line.size() < kLineBytes);
  line.resize(kLineBytes - 1, '.');
  line += '\n';
  return line;
}

std::size_t lines_per_thread(std::size_t bytes, std::size_t threads) {
  // Rounds down twice, so the total can fall short: 4096 bytes are 64 lines, and 5 threads get 12
  // each, 60 in all. Zero threads count as one, and a thread always has at least one line, even
  // for 0 bytes.
  const std::size_t lines = bytes / kLineBytes / (threads == 0 ? 1 : threads);
  return lines == 0 ? 1 : lines;
}

std::string failure_message(std::string_view name) {
  return "synthetic failure of " + std::string(name);
}

ChildPlan child_plan(std::size_t index) {
  switch (index % 4) {
    case 0:
      return {};
    case 1:
      // Only indexes with remainder 1 get here, so the code runs from 2 to 98 and cannot be
      // mistaken for success. Index 101 gives 2 again.
      return {.exit_code = static_cast<int>(index % 100) + 1};
    case 2:
      // Index 2 gives SIGKILL, 6 SIGTERM and 10 SIGKILL again, because index / 4 counts the groups
      // of four.
      return {.signal = (index / 4) % 2 == 0 ? SIGKILL : SIGTERM};
    default:
      return {.missing = true};
  }
}

// Matches the whole kind exactly. A new body can be reached only after it gets a row in this
// table, and the key may differ from the function's name, as "fork" does for forks. Callers must
// check for null before calling the result.
test_runner::TestBody body_of(std::string_view kind) {
  struct Entry {
    std::string_view kind;
    test_runner::TestBody body;
  };
  static constexpr Entry kBodies[] = {{"pass", pass},
                                      {"fail", fail},
                                      {"foreign", foreign},
                                      {"print", print},
                                      {"printfail", printfail},
                                      {"threads", threads},
                                      {"child", child},
                                      {"block", block},
                                      {"raiseonthread", raiseonthread},
                                      {"printraise", printraise},
                                      {"lateprint", lateprint},
                                      {"waitfile", waitfile},
                                      {"fork", forks},
                                      {"forkbacktrace", forkbacktrace},
                                      {"forksignal", forksignal},
                                      {"forkhold", forkhold},
                                      {"spawnloop", spawnloop},
                                      {"terminate", terminates}};
  for (const Entry& entry : kBodies) {
    if (entry.kind == kind) return entry.body;
  }
  return nullptr;
}

}  // namespace synthetic
