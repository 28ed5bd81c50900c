#include "test_runner/platform/threads.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

// Every thread of the process is created through __wrap_pthread_create (end of this file): the
// link renames each call of pthread_create to it (GNU ld's --wrap=pthread_create, which every
// executable that links the runner gets), and the original stays reachable as
// __real_pthread_create. Only calls inside the executable are renamed: std::thread counts when
// the C++ library is linked statically, as it is into every executable of this project.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming): the linker's name
extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

namespace test_runner {

namespace {

std::atomic<void* (*)()> g_take{nullptr};
std::atomic<void (*)(void*, bool)> g_adopt{nullptr};
thread_local bool t_forks_to_exec = false;
std::atomic<int> g_injected_failures{0};
std::atomic<int> g_injected_code{0};

struct Start {
  void* (*routine)(void*);
  void* argument;
  void* inherited;
};

void* start_with_inheritance(void* raw) {
  const Start start = *static_cast<Start*>(raw);
  delete static_cast<Start*>(raw);
  g_adopt.load()(start.inherited, true);
  return start.routine(start.argument);
}

// What a thread of start_thread starts with: its task and its name, as much of it as the kernel
// keeps. Records are recycled, never freed: a new thread hands its record back without calling
// the allocator, whose first use on a thread sets up a per-thread cache that the thread's exit
// tears down again (with a record allocated per thread, a trivial test costs a quarter more
// instructions and a tenth more time).
struct TaskStart {
  ThreadTask* task = nullptr;
  char name[16] = {};
  TaskStart* next_free = nullptr;
};

std::mutex g_free_starts_lock;
TaskStart* g_free_starts = nullptr;  // guarded by g_free_starts_lock

TaskStart* take_task_start() {
  {
    const std::lock_guard lock(g_free_starts_lock);
    if (TaskStart* start = g_free_starts; start != nullptr) {
      g_free_starts = start->next_free;
      return start;
    }
  }
  return new TaskStart;
}

void give_back_task_start(TaskStart* start) {
  const std::lock_guard lock(g_free_starts_lock);
  start->next_free = g_free_starts;
  g_free_starts = start;
}

// The thread names itself (one system call, where naming it from outside takes a file in
// /proc), then runs its task.
void* run_task(void* raw) {
  auto* start = static_cast<TaskStart*>(raw);
  std::unique_ptr<ThreadTask> task(start->task);
  ::pthread_setname_np(::pthread_self(), start->name);
  give_back_task_start(start);
  task->run();
  return nullptr;
}

}  // namespace

Result<ThreadHandle, OsError> start_thread(std::unique_ptr<ThreadTask>& task, std::string_view name,
                                           std::size_t stack_size) {
  if (g_injected_failures.load() > 0 && g_injected_failures.fetch_sub(1) > 0) {
    return Unexpected{OsError{g_injected_code.load()}};
  }
  TaskStart* start = take_task_start();
  start->task = task.get();
  // The kernel keeps 15 bytes of a thread name; the reports keep the whole name themselves.
  const std::size_t kept = name.copy(start->name, sizeof start->name - 1);
  start->name[kept] = '\0';
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  int code = ::pthread_attr_setstacksize(&attributes, stack_size);
  pthread_t thread{};
  if (code == 0) code = ::pthread_create(&thread, &attributes, run_task, start);
  ::pthread_attr_destroy(&attributes);
  if (code != 0) {
    give_back_task_start(start);
    return Unexpected{OsError{code}};
  }
  static_cast<void>(task.release());  // now owned by the thread
  return ThreadHandle{static_cast<unsigned long>(thread)};
}

void join_thread(ThreadHandle thread) {
  ::pthread_join(static_cast<pthread_t>(thread.id), nullptr);
}

std::int64_t current_thread_id() { return static_cast<std::int64_t>(::syscall(SYS_gettid)); }

void set_thread_inheritance(ThreadInheritance hook) {
  g_adopt.store(hook.adopt);
  g_take.store(hook.take);
}

void on_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
  (void)::pthread_atfork(prepare, parent, child);  // fails only when out of memory
}

void set_forks_to_exec(bool starting) { t_forks_to_exec = starting; }

bool forks_to_exec() { return t_forks_to_exec; }

void inject_thread_start_failures(int count, int code) {
  g_injected_code.store(code);
  g_injected_failures.store(count);
}

}  // namespace test_runner

// Every thread of the process is created here, std::thread's included: with an inheritance hook
// installed, the new thread first adopts what its creator handed over.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming): the linker's name
extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*routine)(void*), void* argument) {
  using namespace test_runner;
  void* (*take)() = g_take.load();
  void* inherited = take != nullptr ? take() : nullptr;
  if (inherited == nullptr) return __real_pthread_create(thread, attributes, routine, argument);
  auto* start = new Start{routine, argument, inherited};
  const int code = __real_pthread_create(thread, attributes, start_with_inheritance, start);
  if (code != 0) {
    delete start;
    g_adopt.load()(inherited, false);
  }
  return code;
}
