// A runner executable that never ends by itself, for the cancellation benchmark: it writes
// "hang runner PID started\n" on standard output (the test executable's, which it inherits), then
// sleeps until a signal ends it. With HANG_RUNNER_IGNORE_SIGTERM=1 in its environment it ignores
// SIGTERM first, so that only the SIGKILL at the end of the cancellation grace ends it. Both
// runner executables of the bench's hang workspace are this program, linked statically.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
  const char* ignore = std::getenv("HANG_RUNNER_IGNORE_SIGTERM");
  if (ignore != nullptr && std::strcmp(ignore, "1") == 0) ::signal(SIGTERM, SIG_IGN);
  // One write: the line reaches the pipe whole, whatever else writes to it.
  char line[64];
  const int length =
      std::snprintf(line, sizeof line, "hang runner %ld started\n", static_cast<long>(::getpid()));
  while (::write(STDOUT_FILENO, line, static_cast<std::size_t>(length)) < 0) {
    if (errno != EINTR) return 1;
  }
  for (;;) ::pause();
}
