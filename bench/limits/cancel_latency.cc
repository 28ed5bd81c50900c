// The cancellation benchmark: `cancel_latency RUNS FORMAT SUITE [ARGUMENT...]` runs SUITE (an
// absolute path; hardware_e2e_hang, whose runner executables never end) RUNS times, with its
// standard output on a pipe and its standard error on /dev/null. In each run it waits for the
// line "hang runner PID started" (a runner executable is running), sends the suite SIGTERM and
// times from the signal
//   report  to the last byte of the report, which FORMAT (pretty, terse, json or junit) says
//           how to recognize: the summary line and its two line feeds, the suite's JSON event, or
//           the end of the JUnit document; the runner still holds the pipe, so it cannot be EOF;
//   end     to the end of the suite, which must end by SIGTERM.
// The runner must be gone once the suite has ended, and nothing may follow the report on the
// pipe. Prints "report_ms MEDIAN LARGEST" and "end_ms MEDIAN LARGEST", in milliseconds; exits 1
// (with what the pipe received) when any of this does not hold, so that a broken run never
// looks like a figure.
//
// With CANCEL_LATENCY_STALLED_FILE=PATH (the suite's NAVO_REPORT_JSON, say) the console is
// stalled: the suite's standard error is a pipe that is full before it starts, its standard
// output is filled up once the runner has started, and neither is read again. `report` is then
// the time to the last byte of the report in PATH, which FORMAT says how to recognize.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// How long a run may take to start its runner, and to write its report after the signal (the
// runners' grace is 10 seconds: a report this late is a broken run, not a slow one).
constexpr std::chrono::seconds kStartLimit{30};
constexpr std::chrono::seconds kReportLimit{30};
// How long the pipe may stay open once the suite and its runner have ended.
constexpr std::chrono::seconds kCloseLimit{5};
// The line hang_runner writes once it runs: the marker, its pid, the marker's end.
constexpr std::string_view kMarker = "hang runner ";
constexpr std::string_view kMarkerEnd = " started\n";

// The processes of the run under way, killed when it fails.
pid_t g_suite = -1;
pid_t g_runner = -1;

[[noreturn]] void fail(const char* what, const std::string& received) {
  std::fprintf(stderr, "cancel_latency: %s; the pipe received:\n%s\n", what, received.c_str());
  if (g_suite > 0) ::kill(g_suite, SIGKILL);
  if (g_runner > 0) ::kill(g_runner, SIGKILL);
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): the program has one thread
}

// The offset just past the report's last byte in `text`, or npos while it has not all arrived.
std::size_t report_end(std::string_view format, std::string_view text) {
  auto past = [&](std::string_view last, std::size_t from) {
    const std::size_t at = text.find(last, from);
    return at == std::string_view::npos ? at : at + last.size();
  };
  if (format == "json") {
    const std::size_t suite = text.find(R"({ "type": "suite", "event": "failed")");
    return suite == std::string_view::npos ? suite : past("\n", suite);
  }
  if (format == "junit") return past("</testsuites>\n", 0);
  const std::size_t summary = text.find("\ntest result: ");
  return summary == std::string_view::npos ? summary : past("\n\n", summary + 1);
}

// The runner's pid from its line, or -1 while the line has not all arrived.
pid_t runner_pid(std::string_view text) {
  const std::size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return -1;
  const std::size_t end = text.find(kMarkerEnd, at);
  if (end == std::string_view::npos) return -1;
  return static_cast<pid_t>(std::strtol(text.data() + at + kMarker.size(), nullptr, 10));
}

// Appends what `fd` delivers to `text` until `done(text)` holds (true), EOF or `deadline`
// (false). Returns as soon as the bytes that make `done` hold have arrived.
template <typename Done>
bool read_until(int fd, std::string& text, Clock::time_point deadline, Done done) {
  char chunk[65536];
  while (!done(text)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) fail("poll failed", text);
    if (polled <= 0) continue;
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno != EINTR) fail("read failed", text);
    if (got == 0) return false;
    if (got > 0) text.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

// Starts the suite with SIGTERM at its default action and no signal blocked, whatever this
// process inherited.
pid_t start_suite(char** argv, int pipe_write, int error_write) {
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  ::posix_spawnattr_setsigmask(&attributes, &signals);
  sigaddset(&signals, SIGTERM);
  ::posix_spawnattr_setsigdefault(&attributes, &signals);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_write, STDOUT_FILENO);
  if (error_write >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, error_write, STDERR_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    std::string what = "cannot start ";
    what += argv[0];
    what += ": ";
    what += std::strerror(error);  // NOLINT(concurrency-mt-unsafe): the program has one thread
    fail(what.c_str(), "");
  }
  return pid;
}

// Collects the runner if the suite left it to this process (a subreaper), then checks that it
// no longer exists.
void check_runner_gone(const std::string& text) {
  int status = 0;
  while (::waitpid(g_runner, &status, WNOHANG) < 0 && errno == EINTR) {
  }
  if (::kill(g_runner, 0) == 0 || errno != ESRCH) fail("the runner outlived the suite", text);
  g_runner = -1;
}

struct Times {
  double report_ms;
  double end_ms;
};

double ms_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// What `fd` delivers up to the runner's line "hang runner PID started"; the runner's pid is
// kept in g_runner.
std::string await_runner(int fd) {
  std::string text;
  if (!read_until(fd, text, Clock::now() + kStartLimit,
                  [](std::string_view seen) { return runner_pid(seen) > 0; })) {
    fail("no runner started", text);
  }
  g_runner = runner_pid(text);
  return text;
}

// Waits for the suite to end, which must be by SIGTERM and without its runner; when it ended.
// `text` is what a failure shows.
Clock::time_point await_end_by_sigterm(const std::string& text) {
  int status = 0;
  while (::waitpid(g_suite, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid failed", text);
  }
  const Clock::time_point ended = Clock::now();
  g_suite = -1;
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM) {
    fail("the suite did not end by SIGTERM", text);
  }
  check_runner_gone(text);
  return ended;
}

// Fills the pipe whose write end is `fd` through a description of its own, so that the suite's
// description keeps its flags.
void fill_pipe(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (own < 0) fail("cannot open the pipe to fill it", "");
  const std::string filler(4096, 'x');
  while (::write(own, filler.data(), filler.size()) > 0) {
  }
  ::close(own);
}

std::string read_whole(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[65536];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// The stalled console's run: the report is read from `file`.
Times cancel_stalled_once(std::string_view format, char** suite_argv, const char* file) {
  int ends[2];
  int errors[2];
  if (::pipe2(ends, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) fail("pipe2 failed", "");
  fill_pipe(errors[1]);
  g_suite = start_suite(suite_argv, ends[1], errors[1]);
  ::close(errors[1]);
  std::string text = await_runner(ends[0]);
  fill_pipe(ends[1]);
  ::close(ends[1]);
  const Clock::time_point signalled = Clock::now();
  ::kill(g_suite, SIGTERM);
  std::string report;
  while (report_end(format, report = read_whole(file)) == std::string_view::npos) {
    if (Clock::now() - signalled > kReportLimit) fail("the report file did not end", report);
    const timespec pause{0, 100'000};
    ::nanosleep(&pause, nullptr);
  }
  const Clock::time_point reported = Clock::now();
  const Clock::time_point ended = await_end_by_sigterm(report);
  if (report.find("cancelled by SIGTERM") == std::string::npos) {
    fail("the report file names no cancelled test", report);
  }
  ::close(ends[0]);
  ::close(errors[0]);
  return {ms_since(signalled, reported), ms_since(signalled, ended)};
}

Times cancel_once(std::string_view format, char** suite_argv) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe2 failed", "");
  g_suite = start_suite(suite_argv, ends[1], -1);
  ::close(ends[1]);
  std::string text = await_runner(ends[0]);
  const Clock::time_point signalled = Clock::now();
  ::kill(g_suite, SIGTERM);
  if (!read_until(ends[0], text, signalled + kReportLimit, [&](std::string_view seen) {
        return report_end(format, seen) != std::string_view::npos;
      })) {
    fail("the report did not end", text);
  }
  const Clock::time_point reported = Clock::now();
  const Clock::time_point ended = await_end_by_sigterm(text);
  const std::size_t end = report_end(format, text);
  if (text.find("cancelled by SIGTERM") > end) fail("the report names no cancelled test", text);
  const auto never = [](std::string_view) { return false; };
  if (read_until(ends[0], text, Clock::now() + kCloseLimit, never) || text.size() != end) {
    fail("bytes followed the report", text);
  }
  ::close(ends[0]);
  return {ms_since(signalled, reported), ms_since(signalled, ended)};
}

void print_figures(const char* name, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t half = values.size() / 2;
  const double median =
      values.size() % 2 != 0 ? values[half] : (values[half - 1] + values[half]) / 2;
  std::printf("%s %.3f %.3f\n", name, median, values.back());
}

}  // namespace

int main(int argc, char** argv) {
  const long runs = argc >= 4 ? std::strtol(argv[1], nullptr, 10) : 0;
  const std::string_view format = argc >= 4 ? argv[2] : "";
  if (runs <= 0 ||
      (format != "pretty" && format != "terse" && format != "json" && format != "junit")) {
    std::fputs("usage: cancel_latency RUNS pretty|terse|json|junit SUITE [ARGUMENT...]\n", stderr);
    return 2;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the program has one thread
  const char* stalled_file = std::getenv("CANCEL_LATENCY_STALLED_FILE");
  std::vector<double> report_ms;
  std::vector<double> end_ms;
  for (long run = 0; run < runs; ++run) {
    const Times times = stalled_file != nullptr
                            ? cancel_stalled_once(format, argv + 3, stalled_file)
                            : cancel_once(format, argv + 3);
    report_ms.push_back(times.report_ms);
    end_ms.push_back(times.end_ms);
  }
  print_figures("report_ms", report_ms);
  print_figures("end_ms", end_ms);
  return 0;
}
