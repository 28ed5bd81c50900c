#include "test_runner/runner_entry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "test_runner/backtrace/symbolizer.h"
#include "test_runner/capture/capture.h"
#include "test_runner/capture/failure.h"
#include "test_runner/command_line/options.h"
#include "test_runner/command_line/settings.h"
#include "test_runner/io_error.h"
#include "test_runner/platform/fd_output.h"
#include "test_runner/run/execution.h"
#include "test_runner/run/listing.h"
#include "test_runner/runner_processes/cancellation.h"
#include "test_runner/runner_processes/job_control.h"
#include "test_runner/terminal/color_choice.h"
#include "test_runner/terminal/report_output.h"
#include "test_runner/terminal/terminfo_search.h"
#include "test_runner/text/utf8.h"

// Builds with AddressSanitizer run its leak check before the process ends without its exit
// handlers (see exit_process).
#ifdef NAVO_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace test_runner {

namespace {

constexpr int kFailureStatus = 101;

std::vector<std::string>& process_arguments() {
  static auto* const arguments = new std::vector<std::string>;
  return *arguments;
}

// A closed descriptor 0, 1 or 2 is reopened on /dev/null so that nothing the process opens later
// takes its place.
void make_standard_descriptors_open() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) std::abort();
  }
}

// The argument in double quotes: invalid bytes as \xHH, backslash, double quote and control
// characters escaped, everything else as it is.
std::string quote_argument(std::string_view argument) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string quoted = "\"";
  while (!argument.empty()) {
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence_length(argument, &bad);
    if (length == 0) {
      for (std::size_t i = 0; i < bad; ++i) {
        const auto byte = static_cast<unsigned char>(argument[i]);
        quoted += "\\x";
        quoted += kHex[byte >> 4];
        quoted += kHex[byte & 0xf];
      }
      argument.remove_prefix(bad);
      continue;
    }
    std::string escaped;
    append_quoted(escaped, argument.substr(0, length));
    quoted += std::string_view(escaped).substr(1, escaped.size() - 2);
    argument.remove_prefix(length);
  }
  quoted += '"';
  return quoted;
}

void write_error_line(std::string_view text) {
  std::string line = "error: ";
  line += text;
  line += '\n';
  const std::lock_guard lock(output_lock());
  (void)write_all(2, line);  // the exit status still tells
}

// Descriptor 1 for the reports: each write holds the output lock, like the tests' own printing,
// so that printed text never lands inside a report line and nothing is written once the
// uncatchable-failure guard has taken the lock. During a cancellation a write that does not
// return is cut short (ECANCELED), so that the other reports are completed.
class StandardOutputSink final : public OutputSink {
 public:
  IoResult write(std::string_view bytes) override {
    const std::lock_guard lock(output_lock());
    begin_console_write();
    IoResult written = descriptor_.write(bytes);
    end_console_write();
    return written;
  }

 private:
  FdSink descriptor_{1, &console_write_cut};
};

int run_parsed(const ParsedCommandLine& parsed, const Environment& env, TestRegistry registry) {
  const RunOptions& options = parsed.options;
  StandardOutputSink standard_output;
  if (options.list) {
    ReportOutput out(standard_output, nullptr, false);  // a listing is never coloured
    if (auto listed = list_selected_tests(options, registry, out); !listed) {
      write_error_line("io error when listing tests: " + listed.error().text());
      return kFailureStatus;
    }
    return 0;
  }
  const bool capture = !options.no_capture;
  const bool colour = decide_colour(options.color, capture, is_terminal(1), no_colour_setting(env));
  // The terminal description serves coloured words only: a run without colour does not look for
  // it. It is looked up before anything of the run is written.
  std::optional<TerminalDescription> terminal;
  if (colour) terminal = find_terminal_description(env);
  ReportOutput out(standard_output, terminal ? &*terminal : nullptr, colour);
  const auto succeeded = execute_tests(options, registry, out, env);
  if (!succeeded) {
    write_error_line(succeeded.error());
    return kFailureStatus;
  }
  return *succeeded ? 0 : kFailureStatus;
}

}  // namespace

void process_start(int argc, char** argv) {
  make_standard_descriptors_open();
  ::signal(SIGPIPE, SIG_IGN);
  // A parent that ignored SIGCHLD would make the system reap the runner executables itself, and
  // every wait for one would fail.
  ::signal(SIGCHLD, SIG_DFL);
  // Fork handlers run their preparations in the reverse order of their registration: the
  // output lock (capture, registered when capture first switches on), then the start bracket's
  // lock (registered with the cancellation handlers, when a run begins), then the symbolizer's
  // start lock. A listing or the help leaves the cancellation and stop signals as it found them.
  prepare_symbolizer_for_fork();
  set_thread_report_name("main");
  install_uncatchable_failure_guard();
  auto& arguments = process_arguments();
  arguments.assign(argv, argv + argc);
}

int run_command_line(std::span<const std::string> args, const Environment& env,
                     TestRegistry registry) {
  set_backtrace_mode(backtrace_setting(env));
  try {
    for (const std::string& argument : args) {
      if (!is_valid_utf8(argument)) {
        raise_failure("argument is not valid Unicode: " + quote_argument(argument),
                      runner_location());
      }
    }
    const auto parsed = parse_options(args, env);
    if (!parsed) {
      write_error_line(parsed.error().message);
      return kFailureStatus;
    }
    if (parsed->help) {
      if (auto written = write_all(1, parsed->help_text); !written) {
        write_error_line("io error when writing the help text: " +
                         IoError::from_os(written.error()).text());
        return kFailureStatus;
      }
      return 0;
    }
    if (parsed->logfile_warning) {
      // No line end: what comes next on standard error continues the line.
      (void)write_all(2, "warning: `--logfile` is deprecated");
    }
    return run_parsed(*parsed, env, registry);
  } catch (const TestFailure&) {
    // The failure report is already on standard error.
    return kFailureStatus;
  }
}

void runner_entry(TestRegistry registry) {
  const int status = run_command_line(process_arguments(), Environment::current(), registry);
  if (status != 0) exit_process(status);
}

void exit_process(int status) {
  begin_exit();
  std::fflush(nullptr);
#ifdef NAVO_LEAK_CHECK
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace test_runner
