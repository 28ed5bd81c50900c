// `peak_memory COMMAND [ARGUMENT...]` runs COMMAND with standard output on /dev/null, waits for
// it and prints the peak resident memory of the command in KiB (from its resource usage) on
// standard output. Exits 1 when the command cannot start or does not exit with status 0 or 101
// (the runner's "tests failed"), so that a broken measurement never looks like a result.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: peak_memory COMMAND [ARGUMENT...]\n", stderr);
    return 2;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (const int error = ::posix_spawn(&pid, argv[1], &actions, nullptr, argv + 1, environ);
      error != 0) {
    std::fprintf(stderr, "peak_memory: cannot start %s: error %d\n", argv[1], error);
    return 1;
  }
  ::posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 1;
  }
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 101)) {
    std::fprintf(stderr, "peak_memory: %s ended with wait status %d\n", argv[1], status);
    return 1;
  }
  std::printf("%ld\n", usage.ru_maxrss);
  return 0;
}
