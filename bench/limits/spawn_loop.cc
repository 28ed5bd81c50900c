// The floor of launching a test: `spawn_loop COUNT CHILD` starts CHILD (an absolute path) COUNT
// times with posix_spawn, each time with the inherited environment and descriptors, and waits
// for it. A zero count measures the program's own start-up, which comparisons subtract.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: spawn_loop COUNT CHILD\n", stderr);
    return 2;
  }
  const long count = std::strtol(argv[1], nullptr, 10);
  char* child_argv[] = {argv[2], nullptr};
  for (long i = 0; i < count; ++i) {
    pid_t pid = -1;
    if (const int error = ::posix_spawn(&pid, argv[2], nullptr, nullptr, child_argv, environ);
        error != 0) {
      std::fprintf(stderr, "posix_spawn: error %d\n", error);
      return 1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return 1;
    }
    if (status != 0) return 1;
  }
  return 0;
}
