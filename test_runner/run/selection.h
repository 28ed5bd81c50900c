// Which registered tests take part in a run or listing, whether each counts as ignored, and the
// seeded start order. Pure functions over values, except fix_shuffle_seed, which reads the system
// clock and raises its failure on the calling thread (the main thread); any thread otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "test_runner/command_line/options.h"
#include "test_runner/registry_types.h"
#include "test_runner/result.h"

namespace test_runner {

// Returns copies of the tests `options` selects, in registry order, with their ignore marks
// adjusted by the ignored mode: kept by Skip, cleared by Include and Only (Only keeps just the
// marked tests). Filters keep tests matching any of them, skip texts drop tests matching any;
// a text matches as a substring of the name, or as the whole name with `exact`; the engine's
// filter, when set, must match too. With a shard, only the shard's tests of that selection stay
// (see TestShard); the split never depends on a shuffle, which comes after. Never fails: a
// filter that matches nothing, or an empty shard, gives an empty list. Benchmarks-only mode
// (run_tests false) is not applied here: the run reports the selected tests as ignored.
std::vector<TestCase> select_tests(TestRegistry registry, const RunOptions& options);

// Permutes `tests` into the start order that `seed` gives for this selection: the order depends
// on the seed and on the selected names in their current order.
void shuffle_order(std::uint64_t seed, std::vector<TestCase>& tests);

// The run's shuffle seed: the given seed (which shuffles even without --shuffle), else a
// time-based one when shuffling was asked for, else none. A system clock before 1970 raises a
// failure ("Failed to get system time: ...") on the calling thread.
std::optional<std::uint64_t> fix_shuffle_seed(const RunOptions& options);

// The same with the system clock reading `now`.
std::optional<std::uint64_t> fix_shuffle_seed(const RunOptions& options,
                                              std::chrono::system_clock::time_point now);

// The time-based seed: whole nanoseconds since 1970-01-01 00:00:00 UTC; an Error holding the
// failure message when `now` is before that.
Result<std::uint64_t> time_based_seed(std::chrono::system_clock::time_point now);

}  // namespace test_runner
