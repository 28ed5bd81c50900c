/*
 * Checks each outcome of a doorbell's wait: rings made beforehand or by another thread, a readable
 * pipe, and a deadline that passes.
 */
#include "test_runner/platform/doorbell.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace test_runner {
namespace {

using namespace std::chrono_literals;
using Woken = Doorbell::Woken;

// The ends of a pipe, closed at the end of the test.
struct Pipe {
  int ends[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(ends), 0); }
  ~Pipe() {
    for (const int fd : ends) ::close(fd);
  }
};

TEST(Doorbell, ARingBeforeTheWaitIsKeptAndTakenOnce) {
  Doorbell bell;
  bell.ring();
  bell.ring();
  EXPECT_EQ(bell.wait(std::nullopt, -1), Woken::Rung);
  // The deadline has already come, so this wait only looks; Deadline shows that the first wait
  // took both rings.
  EXPECT_EQ(bell.wait(MonotonicClock::now(), -1), Woken::Deadline);
}

TEST(Doorbell, WakesForARingFromAnotherThread) {
  Doorbell bell;
  std::thread ringer([&bell] {
    std::this_thread::sleep_for(20ms);
    bell.ring();
  });
  // The deadline is far beyond the 20 ms, so a lost ring fails the test instead of hanging it.
  EXPECT_EQ(bell.wait(MonotonicClock::now() + 60s, -1), Woken::Rung);
  ringer.join();
}

TEST(Doorbell, AReadableDescriptorWinsOverTheBellAndStaysReadable) {
  Doorbell bell;
  Pipe pipe;
  ASSERT_EQ(::write(pipe.ends[1], "x", 1), 1);
  bell.ring();
  EXPECT_EQ(bell.wait(std::nullopt, pipe.ends[0]), Woken::Readable);
  // The wait polls the pipe without reading it, so the byte is still there.
  EXPECT_EQ(bell.wait(std::nullopt, pipe.ends[0]), Woken::Readable);
}

TEST(Doorbell, EndsAtTheDeadlineWhenNothingHappens) {
  Doorbell bell;
  Pipe pipe;
  const auto deadline = MonotonicClock::now() + 30ms;
  EXPECT_EQ(bell.wait(deadline, pipe.ends[0]), Woken::Deadline);
  EXPECT_GE(MonotonicClock::now(), deadline);
}

}  // namespace
}  // namespace test_runner
