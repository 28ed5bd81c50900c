// Which registered tests take part in a run or listing, whether each counts as ignored, and the
// seeded start order. Pure functions over values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "test_runner/options.h"
#include "test_runner/registry_types.h"

namespace test_runner {

// Returns copies of the tests `options` selects, in registry order, with their ignore marks
// adjusted by the ignored mode. Never fails: a filter that matches nothing gives an empty list.
std::vector<TestCase> select_tests(TestRegistry registry, const RunOptions& options);

// Permutes `tests` into the start order that `seed` gives for this selection.
void shuffle_order(std::uint64_t seed, std::vector<TestCase>& tests);

// The run's shuffle seed: the given seed, else a time-based one when shuffling was asked for,
// else none. A system clock before 1970 raises a failure ("Failed to get system time...") on the
// calling thread.
std::optional<std::uint64_t> fix_shuffle_seed(const RunOptions& options);

}  // namespace test_runner
