// Clocks: the monotonic clock for execution times, deadlines and the suite time; the system
// clock for time-based shuffle seeds. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace test_runner {

using MonotonicClock = std::chrono::steady_clock;

// Nanoseconds since 1970-01-01 00:00:00 UTC, or nothing when the clock is set before then.
inline std::optional<std::chrono::nanoseconds> system_time_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since);
}

}  // namespace test_runner
