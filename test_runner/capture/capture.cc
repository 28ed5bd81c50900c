#include "test_runner/capture/capture.h"

#include <new>

#include "test_runner/platform/fd_output.h"
#include "test_runner/platform/threads.h"

namespace test_runner {

namespace {

using Target = std::shared_ptr<CaptureBuffer>;

// The calling thread's capture target, in storage that needs no destructor: a thread that never
// has a target, or clears it before it ends (as a test thread does), registers nothing to run at
// its exit. A thread that inherits a target releases it through its TargetRelease.
struct TargetStorage {
  alignas(Target) unsigned char bytes[sizeof(Target)];
  bool constructed;
};
thread_local TargetStorage t_target_storage;

Target& target() {
  if (!t_target_storage.constructed) {
    new (t_target_storage.bytes) Target();
    t_target_storage.constructed = true;
  }
  return *std::launder(reinterpret_cast<Target*>(t_target_storage.bytes));
}

// Releases the inherited target when its thread ends.
struct TargetRelease {
  bool armed = false;
  ~TargetRelease() {
    if (armed) target().reset();
  }
};
thread_local TargetRelease t_target_release;

void print(int fd, std::string_view bytes) {
  if (const Target& captured = target(); captured != nullptr) {
    captured->append(bytes);
    return;
  }
  const std::lock_guard lock(output_lock());
  (void)write_all(fd, bytes);  // like the C++ streams, printing never fails the printer
}

// The standard streams' routing, when the suite links it (see register_stream_routing).
using StreamRouting = void (*)();
constinit StreamRouting g_stream_routing = nullptr;

void* take_target() {
  if (target() == nullptr) return nullptr;
  return new Target(target());
}

void adopt_target(void* state, bool started) {
  auto* inherited = static_cast<Target*>(state);
  if (started) {
    target() = std::move(*inherited);
    t_target_release.armed = true;
  }
  delete inherited;
}

// A fork copies only the forking thread. Any other thread may hold the output lock or a capture
// buffer's lock at that moment, and nobody would ever release it in the child. The output lock
// is taken around the fork, so that the child gets it free. The child never locks a capture
// buffer: its thread forgets its target there (the buffer is the parent's, and its copy may be
// locked), so the child's printing and failure reports go straight to descriptors 1 and 2.
//
// A start of a runner executable forks only where a sanitizer emulates vfork with fork: its
// child execs at once and prints nothing, and the starting thread, which holds the start lock
// that a fork waits for, must not wait for the output lock (the order is output lock, then
// start lock), so such a fork leaves the output lock alone.
thread_local bool t_fork_took_output_lock = false;

void take_output_lock_for_fork() {
  t_fork_took_output_lock = !forks_to_exec();
  if (t_fork_took_output_lock) output_lock().lock();
}

void release_output_lock_after_fork() {
  if (t_fork_took_output_lock) output_lock().unlock();
}

void forget_capture_in_fork_child() {
  release_output_lock_after_fork();
  if (t_target_storage.constructed) new (t_target_storage.bytes) Target();  // never released
}

}  // namespace

std::mutex& output_lock() {
  static std::mutex* const lock = new std::mutex;  // never destroyed: used until the very end
  return *lock;
}

const std::shared_ptr<CaptureBuffer>& capture_target() { return target(); }

void set_capture_target(std::shared_ptr<CaptureBuffer> buffer) { target() = std::move(buffer); }

void register_stream_routing(void (*route)()) { g_stream_routing = route; }

void print_stdout(std::string_view bytes) { print(1, bytes); }
void print_stderr(std::string_view bytes) { print(2, bytes); }

void switch_on_capture(bool capture) {
  static const bool routed = [] {
    if (g_stream_routing != nullptr) g_stream_routing();
    on_fork(take_output_lock_for_fork, release_output_lock_after_fork,
            forget_capture_in_fork_child);
    return true;
  }();
  (void)routed;
  if (capture) {
    static const bool inherited =
        (set_thread_inheritance(ThreadInheritance{take_target, adopt_target}), true);
    (void)inherited;
  }
}

}  // namespace test_runner
