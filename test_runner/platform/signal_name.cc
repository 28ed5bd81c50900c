/*
 * Maps a signal number to its name through a constant table; the returned view refers to static
 * text, so it never dangles.
 */
#include "test_runner/platform/signal_name.h"

#include <array>

namespace test_runner {

namespace {

// Signals 1 to 31 in their Linux numbering; index 0 is unused.
constexpr std::array<std::string_view, 32> kSignalNames = {
    "",          "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};

}  // namespace

std::string_view signal_name(int number) {
  // The check comes before the cast: -1 would become a huge index, and 32 is one past the last
  // entry.
  if (number < 1 || number >= static_cast<int>(kSignalNames.size())) return {};
  return kSignalNames[static_cast<std::size_t>(number)];
}

}  // namespace test_runner
