/*
 * Narrows a registry to the tests of one run, and derives the seed and start order of a shuffle.
 * Selection works on pointers into the registry: each test is judged alone, the survivors are
 * split by shard, and copies are made last, so mark changes never reach the registry. The shuffle
 * permutes those copies afterwards, driven by a hash chain over the seed and a digest of the
 * names. Nothing is kept between calls, so equal arguments give equal results.
 */
#include "test_runner/run/selection.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "test_runner/capture/failure.h"
#include "test_runner/run/siphash.h"

namespace test_runner {

namespace {

// An empty text is a substring of every name, but with `exact` it equals just an empty name.
bool matches(std::string_view text, std::string_view name, bool exact) {
  return exact ? name == text : name.find(text) != std::string_view::npos;
}

// False for an empty list, which is right for skips; is_selected must therefore test for empty
// filters itself.
bool matches_any(const std::vector<std::string>& texts, std::string_view name, bool exact) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& text) { return matches(text, name, exact); });
}

bool is_selected(const TestDescriptor& test, const RunOptions& options) {
  if (!options.filters.empty() && !matches_any(options.filters, test.name, options.exact)) {
    return false;
  }
  if (options.engine_filter && !matches(*options.engine_filter, test.name, options.exact)) {
    return false;
  }
  if (matches_any(options.skip, test.name, options.exact)) return false;
  if (options.exclude_expected_failures && test.expected_failure != ExpectedFailure::No) {
    return false;
  }
  return options.ignored_mode != IgnoredMode::Only || test.ignore;
}

std::uint64_t hash(std::string_view bytes) { return siphash(0, 0, bytes, kSipHash13); }

// The digest of the selected names, in their current order, that makes the order depend on the
// selection and not only on the seed.
std::uint64_t names_digest(const std::vector<TestCase>& tests) {
  // The count and the byte after each name mark the boundaries, so {"ab", "c"} and {"a", "bc"}
  // give different bytes.
  std::string bytes;
  append_u64_le(bytes, tests.size());
  for (const TestCase& test : tests) {
    append_u64_le(bytes, 2);
    bytes += test.descriptor.name;
    bytes += '\xff';
    append_u64_le(bytes, 0);
  }
  return hash(bytes);
}

// Keeps the tests of `shard`, in their order: those whose position among `tests` sorted by name
// (then by registry order, for equal names) is the shard's index modulo its total. A registry
// in name order, the usual case, is split in one pass.
void keep_shard(const TestShard& shard, std::vector<const TestCase*>& tests) {
  const auto by_name = [](const TestCase* a, const TestCase* b) {
    return a->descriptor.name < b->descriptor.name;
  };
  std::vector<const TestCase*> kept;
  // `shard.total` must not be 0. The room is an upper bound: 5 tests in 2 shards reserve 3, which
  // shard 0 fills.
  kept.reserve(tests.size() / shard.total + 1);
  if (std::is_sorted(tests.begin(), tests.end(), by_name)) {
    // An index past the last position keeps nothing.
    for (std::size_t position = shard.index; position < tests.size(); position += shard.total) {
      kept.push_back(tests[position]);
    }
  } else {
    std::vector<std::size_t> order(tests.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts positions, not tests, and stably, so that equal names keep registry order and every
    // shard computes the same split. For d, b, e, a, c the order is 3, 1, 4, 0, 2; index 1 of 2
    // flags entries 1 and 0, and the pass below returns them as d, b.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return by_name(tests[a], tests[b]); });
    std::vector<bool> in_shard(tests.size());
    for (std::size_t position = shard.index; position < order.size(); position += shard.total) {
      in_shard[order[position]] = true;
    }
    for (std::size_t i = 0; i < tests.size(); ++i) {
      if (in_shard[i]) kept.push_back(tests[i]);
    }
  }
  tests = std::move(kept);
}

}  // namespace

std::vector<TestCase> select_tests(TestRegistry registry, const RunOptions& options) {
  std::vector<const TestCase*> chosen;
  for (const TestCase* test : registry) {
    if (is_selected(test->descriptor, options)) chosen.push_back(test);
  }
  if (options.shard) keep_shard(*options.shard, chosen);
  std::vector<TestCase> selected;
  selected.reserve(chosen.size());
  for (const TestCase* test : chosen) {
    selected.push_back(*test);
    if (options.ignored_mode != IgnoredMode::Skip) selected.back().descriptor.ignore = false;
  }
  return selected;
}

// A forward Fisher-Yates shuffle. The digest is taken before the first swap, since it depends on
// the current order.
void shuffle_order(std::uint64_t seed, std::vector<TestCase>& tests) {
  const std::uint64_t digest = names_digest(tests);
  const std::size_t n = tests.size();
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < n; ++i) {
    std::string bytes;
    append_u64_le(bytes, state);
    append_u64_le(bytes, digest);
    state = hash(bytes);
    // `n - i` is at least 1 here, and j falls in [i, n - 1]: with n = 4 and i = 1, the remainder 0
    // to 2 gives j from 1 to 3.
    const std::size_t j = i + static_cast<std::size_t>(state % (n - i));
    if (j != i) std::swap(tests[i], tests[j]);
  }
}

Result<std::uint64_t> time_based_seed(std::chrono::system_clock::time_point now) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (since_epoch < 0) {
    // Adding 1 before negating keeps the lowest value from overflowing: -1500 becomes 1499, then
    // 1500.
    return Unexpected{Error{"Failed to get system time: the system clock is set " +
                            std::to_string(static_cast<std::uint64_t>(-(since_epoch + 1)) + 1) +
                            " ns before 1970-01-01 00:00:00 UTC"}};
  }
  return static_cast<std::uint64_t>(since_epoch);
}

std::optional<std::uint64_t> fix_shuffle_seed(const RunOptions& options,
                                              std::chrono::system_clock::time_point now) {
  if (options.shuffle_seed) return options.shuffle_seed;
  if (!options.shuffle) return std::nullopt;
  auto seed = time_based_seed(now);
  if (!seed) {
    // Leaves by throwing TestFailure, so `*seed` below is reached only with a value.
    raise_failure(std::move(seed).error().message, runner_location());
  }
  return *seed;
}

std::optional<std::uint64_t> fix_shuffle_seed(const RunOptions& options) {
  // Returns before the clock is read when its time cannot matter.
  if (options.shuffle_seed || !options.shuffle) return options.shuffle_seed;
  return fix_shuffle_seed(options, std::chrono::system_clock::now());
}

}  // namespace test_runner
