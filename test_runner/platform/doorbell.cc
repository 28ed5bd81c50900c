/*
 * Wakes a waiting thread through an eventfd, whose counter holds rings until a wait reads it. wait
 * polls that descriptor together with the caller's and tells by the events which one ended it.
 * Without an eventfd an atomic flag carries the ring, and wait shortens its poll to look at the
 * flag again.
 */
#include "test_runner/platform/doorbell.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace test_runner {

namespace {

// Milliseconds until `deadline` for poll: -1 for none, never negative, at most a minute (a
// longer wait simply waits again).
int poll_timeout(std::optional<MonotonicClock::time_point> deadline) {
  if (!deadline) return -1;
  // Rounded up: with 0.4 ms left poll sleeps 1 ms, where 0 would return at once and before the
  // deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - MonotonicClock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

}  // namespace

Doorbell::Doorbell() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Doorbell::~Doorbell() {
  if (fd_ >= 0) ::close(fd_);
}

void Doorbell::ring() {
  if (fd_ < 0) {
    rung_.store(true);
    return;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

Doorbell::Woken Doorbell::wait(std::optional<MonotonicClock::time_point> deadline, int readable) {
  pollfd watched[2];
  nfds_t count = 0;
  if (fd_ >= 0) watched[count++] = pollfd{fd_, POLLIN, 0};
  if (readable >= 0) watched[count++] = pollfd{readable, POLLIN, 0};
  int timeout = poll_timeout(deadline);
  if (fd_ < 0) {
    if (rung_.exchange(false)) return Woken::Rung;
    timeout = timeout < 0 ? static_cast<int>(kFallbackPoll.count())
                          : std::min(timeout, static_cast<int>(kFallbackPoll.count()));
  }
  const int ready = ::poll(watched, count, timeout);
  if (ready < 0) return Woken::Rung;  // interrupted
  // The caller's descriptor is the last entry, with or without the eventfd before it. The bell is
  // not read here, so a ring that came too is kept for the next wait.
  if (readable >= 0 && watched[count - 1].revents != 0) return Woken::Readable;
  if (fd_ >= 0 && watched[0].revents != 0) {
    std::uint64_t rings = 0;
    // One read sets the counter back to 0, so several rings end one wait.
    [[maybe_unused]] const ssize_t n = ::read(fd_, &rings, sizeof rings);
    return Woken::Rung;
  }
  if (fd_ < 0 && rung_.exchange(false)) return Woken::Rung;
  if (deadline && MonotonicClock::now() >= *deadline) return Woken::Deadline;
  return Woken::Rung;  // the fallback's look, or a wait longer than poll takes: look again
}

}  // namespace test_runner
