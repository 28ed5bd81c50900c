// Durations as the machine-readable reports write them: seconds as a double, printed as the
// shortest decimal that reads back as the same double, positional ("0", "2", "0.5", "0.0015",
// "18446744073709552000"), never with an exponent. Pure functions; safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace test_runner {

// The text of `whole_seconds` + `nanoseconds` / 1e9, computed in double precision: the whole
// seconds and the nanoseconds are converted to double separately and then added. Precondition:
// `nanoseconds` < 1'000'000'000.
std::string seconds_text(std::uint64_t whole_seconds, std::uint32_t nanoseconds);

// The same for a duration, split into whole seconds and nanoseconds. Precondition: not negative
// (every duration the runner measures comes from a monotonic clock).
std::string seconds_text(std::chrono::nanoseconds duration);

}  // namespace test_runner
