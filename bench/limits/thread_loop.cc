// The floor of running a test on a thread of its own: `thread_loop COUNT` creates COUNT threads
// one after another, each with a 2 MiB stack and named by itself, and joins each before the
// next. A zero count measures the program's own start-up, which comparisons subtract.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace {

void* named_thread(void*) {
  ::pthread_setname_np(::pthread_self(), "limit_thread");
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: thread_loop COUNT\n", stderr);
    return 2;
  }
  const long count = std::strtol(argv[1], nullptr, 10);
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, std::size_t{2} << 20);
  for (long i = 0; i < count; ++i) {
    pthread_t thread;
    if (const int error = ::pthread_create(&thread, &attributes, named_thread, nullptr);
        error != 0) {
      std::fprintf(stderr, "pthread_create: error %d\n", error);
      return 1;
    }
    ::pthread_join(thread, nullptr);
  }
  ::pthread_attr_destroy(&attributes);
  return 0;
}
