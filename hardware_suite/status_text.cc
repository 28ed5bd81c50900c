/*
 * Turns a raw wait status into text by taking its bit fields apart. The low seven bits hold the
 * terminating signal, with zero meaning a normal exit, the next bit tells of a core dump, and the
 * byte above holds the exit code.
 */
#include "hardware_suite/status_text.h"

#include <array>
#include <cassert>

namespace hardware_suite {

namespace {

// Signals 1 to 31 in their Linux numbering; index 0 is unused.
constexpr std::array<std::string_view, 32> kSignalNames = {
    "",          "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};

constexpr int kSignalMask = 0x7f;
constexpr int kCoreDumpFlag = 0x80;

}  // namespace

std::string_view signal_name(int number) {
  // The range is checked before the cast, since -1 would turn into a huge index.
  if (number < 1 || number >= static_cast<int>(kSignalNames.size())) return {};
  return kSignalNames[static_cast<std::size_t>(number)];
}

std::string status_text(test_runner::WaitStatus status) {
  const int signal = status.raw & kSignalMask;
  // For raw 3 << 8 = 768 the low seven bits are 0 and the next byte gives 3.
  if (signal == 0) return "exit status: " + std::to_string((status.raw >> 8) & 0xff);
  assert(signal != kSignalMask && "a stopped process is not a terminated one");
  std::string text = "signal: " + std::to_string(signal);
  if (const std::string_view name = signal_name(signal); !name.empty()) {
    text += " (";
    text += name;
    text += ')';
  }
  // Raw 0x80 | 6 = 134 gives signal 6 with this flag set.
  if ((status.raw & kCoreDumpFlag) != 0) text += " (core dumped)";
  return text;
}

}  // namespace hardware_suite
