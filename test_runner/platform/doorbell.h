// A doorbell: one thread waits until another rings it, until a descriptor becomes readable (such
// as the cancellation event, see runner_processes/cancellation.h), or until a deadline, in one
// wait. Rings are counted until a wait takes them, so a ring that comes before the wait is not
// lost. Any thread may ring (async-signal-safe); one thread at a time waits. A forked child's
// copy is the parent's doorbell: ringing it there wakes nobody in the child.
#pragma once

#include <atomic>
#include <optional>

#include "test_runner/platform/clock.h"

namespace test_runner {

class Doorbell {
 public:
  // Never fails: without a descriptor for it (the process has none left), a wait looks every
  // kFallbackPoll whether it was rung.
  Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;
  ~Doorbell();

  void ring();

  enum class Woken { Rung, Readable, Deadline };

  // Waits until the bell was rung since the last wait (Rung), `readable` (-1: none) can be read
  // without blocking (Readable, even when the bell also rang), or `deadline` (none: for ever) has
  // come. A signal that interrupts the wait ends it as Rung: the caller looks again at what it
  // waits for.
  Woken wait(std::optional<MonotonicClock::time_point> deadline, int readable);

  static constexpr std::chrono::milliseconds kFallbackPoll{10};

 private:
  int fd_;                         // an eventfd, or -1
  std::atomic<bool> rung_{false};  // without the eventfd: set by ring, taken by wait
};

}  // namespace test_runner
