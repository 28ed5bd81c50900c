// The floor of launching a test: `spawn_loop COUNT CHILD [MODE]` starts CHILD (an absolute path)
// COUNT times with posix_spawn, each time with the inherited environment and descriptors, and
// waits for it. A zero count measures the program's own start-up, which comparisons subtract.
//
// MODE says where the launches come from:
//   main    the main thread, one after another (the default);
//   thread  a new thread for each launch, named and with a 2 MiB stack as a test's, joined
//           before the next: the floor of a launching test that runs on a thread of its own;
//   two     two such threads at once, each launching COUNT / 2 times one after another: what
//           two processors make of launches side by side.
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

const char* g_child = nullptr;

bool launch_once() {
  char* child_argv[] = {const_cast<char*>(g_child), nullptr};
  pid_t pid = -1;
  if (const int error = ::posix_spawn(&pid, g_child, nullptr, nullptr, child_argv, environ);
      error != 0) {
    std::fprintf(stderr, "posix_spawn: error %d\n", error);
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return status == 0;
}

void launch_times(long count) {
  for (long i = 0; i < count; ++i) {
    if (!launch_once()) std::exit(1);
  }
}

void* launching_thread(void* count) {
  ::pthread_setname_np(::pthread_self(), "limit_launch");
  launch_times(*static_cast<long*>(count));
  return nullptr;
}

// Runs launch_times(count) on `threads` new named threads at once and joins them.
void on_threads(int threads, long count) {
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, std::size_t{2} << 20);
  pthread_t started[2];
  for (int i = 0; i < threads; ++i) {
    if (const int error = ::pthread_create(&started[i], &attributes, launching_thread, &count);
        error != 0) {
      std::fprintf(stderr, "pthread_create: error %d\n", error);
      std::exit(1);
    }
  }
  for (int i = 0; i < threads; ++i) ::pthread_join(started[i], nullptr);
  ::pthread_attr_destroy(&attributes);
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc == 4 ? argv[3] : "main";
  if (argc < 3 || argc > 4 ||
      (std::strcmp(mode, "main") != 0 && std::strcmp(mode, "thread") != 0 &&
       std::strcmp(mode, "two") != 0)) {
    std::fputs("usage: spawn_loop COUNT CHILD [main|thread|two]\n", stderr);
    return 2;
  }
  long count = std::strtol(argv[1], nullptr, 10);
  g_child = argv[2];
  if (std::strcmp(mode, "main") == 0) {
    launch_times(count);
  } else if (std::strcmp(mode, "thread") == 0) {
    for (long i = 0; i < count; ++i) on_threads(1, 1);
  } else if (count > 0) {
    on_threads(2, count / 2);
  }
  return 0;
}
