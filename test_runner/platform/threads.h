// Threads: the named test threads of the run loop, the Linux thread id, and the inheritance hook
// through which every new thread of the process (std::thread included) can take something over
// from the thread that creates it. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "test_runner/platform/os_error.h"
#include "test_runner/result.h"

namespace test_runner {

// A started thread, joined exactly once.
struct ThreadHandle {
  unsigned long id = 0;
};

// A unit of work run on a new thread; deleted there when done.
class ThreadTask {
 public:
  virtual ~ThreadTask() = default;
  virtual void run() = 0;
};

// Starts `task` on a new thread with `stack_size` bytes of stack, named `name` for the kernel
// (which keeps the first 15 bytes). On failure `task` is still owned by the caller's pointer.
Result<ThreadHandle, OsError> start_thread(std::unique_ptr<ThreadTask>& task, std::string_view name,
                                           std::size_t stack_size);

// Waits for the thread to end.
void join_thread(ThreadHandle thread);

// The Linux thread id of the calling thread.
std::int64_t current_thread_id();

// What a new thread inherits from its creator: `take` runs on the creating thread and returns
// an opaque state (or null for nothing); `adopt` runs first thing on the new thread with it, or
// on the creating thread with it when creation fails (`started` false) to release it.
struct ThreadInheritance {
  void* (*take)() = nullptr;
  void (*adopt)(void* state, bool started) = nullptr;
};

// Installs the hook for every thread created from now on. Called once.
void set_thread_inheritance(ThreadInheritance hook);

// Registers handlers around every fork() of the process: `prepare` runs on the forking thread
// before the fork, `parent` in the parent after it, `child` in the new process, whose only
// thread is the forking thread's copy. Process creation by posix_spawn runs none of them.
void on_fork(void (*prepare)(), void (*parent)(), void (*child)());

// Whether a fork() on the calling thread now is the start of a runner executable (a sanitizer
// emulates vfork with fork): its child execs at once and takes none of the process's locks, so
// every fork handler leaves its lock alone for such a fork, and a fork handler never waits on the
// thread that starts. The start bracket sets it (runner_processes/children.h).
void set_forks_to_exec(bool starting);
bool forks_to_exec();

// A test seam: the next `count` thread creations by start_thread fail with `code`.
void inject_thread_start_failures(int count, int code);

}  // namespace test_runner
