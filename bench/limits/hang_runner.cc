// A runner executable that never ends by itself, for the cancellation benchmark: it writes
// "hang runner PID started\n" on standard output (the test executable's, which it inherits), then
// sleeps until a signal ends it. With HANG_RUNNER_IGNORE_SIGTERM=1 in its environment it ignores
// SIGTERM first, so that only the SIGKILL at the end of the cancellation grace ends it. With
// HANG_RUNNER_PRINT_MIB=n it is a runner that talks instead: it writes n MiB of text on standard
// output and ends with status 0. Both runner executables of the bench's hang workspace are this
// program, linked statically.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool write_all(const char* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  if (const char* mib = std::getenv("HANG_RUNNER_PRINT_MIB"); mib != nullptr) {
    static char block[1 << 20];
    for (std::size_t i = 0; i < sizeof block; ++i) block[i] = i % 64 == 63 ? '\n' : 'x';
    for (long i = std::strtol(mib, nullptr, 10); i > 0; --i) {
      if (!write_all(block, sizeof block)) return 1;
    }
    return 0;
  }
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
