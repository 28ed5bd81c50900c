#include "test_runner/runner_processes/children.h"

#include <pthread.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <time.h>

#include "test_runner/platform/threads.h"

namespace test_runner {

namespace {

// The running children: slots holding a pid with its mark in the bits above it, or 0 when free.
// Chunks are appended when all slots are taken and never freed, so the handler can walk them at
// any moment.
constexpr int kSlotsPerChunk = 64;
struct ChildChunk {
  std::atomic<int> pids[kSlotsPerChunk] = {};
  std::atomic<ChildChunk*> next{nullptr};
};
ChildChunk g_children;

// Pids stay below 2^22 (the kernel's PID_MAX_LIMIT), so two bits far above them hold the mark.
constexpr int kPidBits = (1 << 28) - 1;
constexpr int kGroupBit = 1 << 28;
constexpr int kEndedBit = 1 << 29;
constexpr int kSignalledBit = 1 << 30;

ChildMark mark_of(int slot) {
  if ((slot & kEndedBit) != 0) return ChildMark::Ended;
  if ((slot & kSignalledBit) != 0) return ChildMark::Signalled;
  return ChildMark::None;
}

static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<ChildChunk*>::is_always_lock_free,
              "the signal handler reads the child slots");

// Threads between begin_spawn and end_spawn: their child may exist before it is in the set.
std::atomic<int> g_spawning{0};

// Starts and fork() exclude each other: a start holds this lock shared for its bracket, and
// fork() takes it exclusively (preferring forks over new starts).
pthread_rwlock_t g_spawn_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
// A fork on a thread that holds g_spawn_lock shared (forks_to_exec: a sanitizer emulates vfork
// with fork) must not wait for the lock it holds itself.
thread_local bool t_forking_took_lock = false;

void lock_spawns_for_fork() {
  t_forking_took_lock = !forks_to_exec();
  if (t_forking_took_lock) ::pthread_rwlock_wrlock(&g_spawn_lock);
}

void unlock_spawns_after_fork() {
  if (t_forking_took_lock) ::pthread_rwlock_unlock(&g_spawn_lock);
}

void forget_children_in_fork_child() {
  for (ChildChunk* chunk = &g_children; chunk != nullptr; chunk = chunk->next.load()) {
    for (std::atomic<int>& slot : chunk->pids) slot.store(0);
  }
  g_spawning.store(0);
  unlock_spawns_after_fork();
}

void sleep_briefly() {
  const timespec pause{0, 5'000'000};
  ::nanosleep(&pause, nullptr);
}

}  // namespace

void prepare_children_for_fork() {
  on_fork(lock_spawns_for_fork, unlock_spawns_after_fork, forget_children_in_fork_child);
}

bool add_child(int pid, bool own_group) {
  const int held = pid | (own_group ? kGroupBit : 0);
  for (ChildChunk* chunk = &g_children;;) {
    for (std::atomic<int>& slot : chunk->pids) {
      int expected = 0;
      if (slot.compare_exchange_strong(expected, held)) return true;
    }
    ChildChunk* next = chunk->next.load();
    if (next == nullptr) {
      auto* appended = new (std::nothrow) ChildChunk;
      if (appended == nullptr) return false;
      if (chunk->next.compare_exchange_strong(next, appended)) {
        next = appended;
      } else {
        delete appended;  // another thread appended first; `next` is its chunk
      }
    }
    chunk = next;
  }
}

bool mark_child(int pid, ChildMark mark) {
  const int bit = mark == ChildMark::Ended ? kEndedBit : kSignalledBit;
  for (ChildChunk* chunk = &g_children; chunk != nullptr; chunk = chunk->next.load()) {
    for (std::atomic<int>& slot : chunk->pids) {
      int held = slot.load();
      if (held == 0 || (held & kPidBits) != pid) continue;
      if ((held & (kEndedBit | kSignalledBit)) != 0) return false;  // marked already
      return slot.compare_exchange_strong(held, held | bit);
    }
  }
  return false;
}

ChildMark remove_child(int pid) {
  for (ChildChunk* chunk = &g_children; chunk != nullptr; chunk = chunk->next.load()) {
    for (std::atomic<int>& slot : chunk->pids) {
      int held = slot.load();
      // The slot may be marked meanwhile: then the exchange fails and looks again.
      while ((held & kPidBits) == pid && held != 0) {
        if (slot.compare_exchange_weak(held, 0)) return mark_of(held);
      }
    }
  }
  return ChildMark::None;
}

namespace {

// The slot holding `pid` (its pid, group bit and mark), or 0 when it is not in the set.
int slot_of(int pid) {
  for (ChildChunk* chunk = &g_children; chunk != nullptr; chunk = chunk->next.load()) {
    for (std::atomic<int>& slot : chunk->pids) {
      const int held = slot.load();
      if (held != 0 && (held & kPidBits) == pid) return held;
    }
  }
  return 0;
}

// Whether `pid` has ended, without reaping it, and how (`info`): true also when it cannot be
// waited for. Async-signal-safe.
bool peek_end(int pid, siginfo_t& info) {
  for (;;) {
    info = {};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid != 0;
    }
    if (errno != EINTR) return true;
  }
}

}  // namespace

ChildMark child_mark(int pid) { return mark_of(slot_of(pid)); }

void for_each_child(void (*visit)(int pid, int target, void* context), void* context) {
  for (ChildChunk* chunk = &g_children; chunk != nullptr; chunk = chunk->next.load()) {
    for (std::atomic<int>& slot : chunk->pids) {
      const int held = slot.load();
      if (held <= 0) continue;
      const int pid = held & kPidBits;
      visit(pid, (held & kGroupBit) != 0 ? -pid : pid, context);
    }
  }
}

bool has_ended(int pid) {
  siginfo_t info{};
  return peek_end(pid, info);
}

int end_signal_of(int pid) {
  siginfo_t info{};
  return peek_end(pid, info) && info.si_pid != 0 ? signal_that_ended(info) : 0;
}

int signal_that_ended(const siginfo_t& info) {
  return info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED ? info.si_status : 0;
}

bool is_registered_child(int pid) { return slot_of(pid) != 0; }

std::size_t count_running_children() {
  std::size_t running = 0;
  for_each_child(
      [](int pid, int, void* count) { *static_cast<std::size_t*>(count) += !has_ended(pid); },
      &running);
  return running;
}

bool begin_spawn(bool (*refuse)()) {
  g_spawning.fetch_add(1);
  if (refuse()) {
    g_spawning.fetch_sub(1);
    return false;
  }
  ::pthread_rwlock_rdlock(&g_spawn_lock);
  set_forks_to_exec(true);
  return true;
}

void end_spawn() {
  set_forks_to_exec(false);
  ::pthread_rwlock_unlock(&g_spawn_lock);
  g_spawning.fetch_sub(1);
}

bool is_spawning_on_this_thread() { return forks_to_exec(); }

int spawns_under_way() { return g_spawning.load(); }

void await_spawns(std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (g_spawning.load() > 0 && std::chrono::steady_clock::now() < deadline) sleep_briefly();
}

}  // namespace test_runner
