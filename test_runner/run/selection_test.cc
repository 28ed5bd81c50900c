/*
 * Checks selection, sharding, shuffling and seeding through the public functions, mostly with
 * tables of rows that each set a few options and name the expected result. Registries are built by
 * hand from arrays of pointers to local cases, and results are compared as lists of names, so
 * order counts as well as membership. The clock is passed in as a value, which makes the seed
 * tests repeatable. Test bodies are never run here.
 */
#include "test_runner/run/selection.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_runner/capture/failure.h"

namespace test_runner {
namespace {

using Names = std::vector<std::string>;

// The names overlap on purpose of the rows below: "host_exchange" occurs in kHost and kMultiEpoch,
// while "generated_host" occurs in kHost alone. They are also in name order, so this registry is
// already sorted.
constexpr std::string_view kCompute = "generated_compute_exchange_graph_runs_end_to_end";
constexpr std::string_view kHost = "generated_host_exchange_graph_runs_end_to_end";
constexpr std::string_view kMultiEpoch = "generated_multi_epoch_host_exchange_runs_end_to_end";
constexpr std::string_view kRemote = "generated_remote_tile_d2h_runs_end_to_end";
// One reason shared by the cases built here, so a test can check that selection leaves the message
// alone.
constexpr std::string_view kReason = "requires exclusive access to a physical V410";

BodyResult pass() { return BodyResult::success(); }

// Builds a case that is marked ignored; tests that need an unmarked one clear the flag afterwards.
TestCase ignored_case(std::string_view name) {
  TestCase test;
  test.descriptor.name = name;
  test.descriptor.ignore = true;
  test.descriptor.ignore_message = kReason;
  test.descriptor.kind = TestKind::Integration;
  test.body = pass;
  return test;
}

// The suite's four cases, all ignored, in registry order.
class SuiteSelection : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so keep these three as they stand: `entries`
  // holds addresses of `cases`, and `registry` is built from `entries`.
  const TestCase cases[4] = {ignored_case(kCompute), ignored_case(kHost), ignored_case(kMultiEpoch),
                             ignored_case(kRemote)};
  const TestCase* const entries[4] = {&cases[0], &cases[1], &cases[2], &cases[3]};
  const TestRegistry registry{entries};
};

// Copies the names into strings, so that a whole result can be compared, order included, with one
// EXPECT_EQ.
Names names_of(const std::vector<TestCase>& tests) {
  Names names;
  for (const TestCase& test : tests) names.emplace_back(test.descriptor.name);
  return names;
}

TEST_F(SuiteSelection, KeepsRegistryOrderAndMatchesFiltersAndSkips) {
  struct Row {
    const char* name;
    Names filters;
    Names skip;
    bool exact;
    Names want;
  };
  const Names all = {std::string(kCompute), std::string(kHost), std::string(kMultiEpoch),
                     std::string(kRemote)};
  // Rows come in pairs that differ in one respect, such as the same text with and without `exact`.
  // An empty filter text goes through matching and fits every name, unlike an empty filter list,
  // which skips matching. In "skip after filter", "host" keeps kHost and kMultiEpoch, then "multi"
  // drops the second. The filters "remote", "compute" stand in reverse to show that the result
  // follows the registry, not the filter list.
  const Row rows[] = {
      {"no filters", {}, {}, false, all},
      {"substring", {"host_exchange"}, {}, false, {std::string(kHost), std::string(kMultiEpoch)}},
      {"prefix", {"generated_host"}, {}, false, {std::string(kHost)}},
      {"any filter, registry order",
       {"remote", "compute"},
       {},
       false,
       {std::string(kCompute), std::string(kRemote)}},
      {"empty filter matches all", {""}, {}, false, all},
      {"case-sensitive", {"HOST"}, {}, false, {}},
      {"exact needs the whole name", {"host_exchange"}, {}, true, {}},
      {"exact whole name", {std::string(kRemote)}, {}, true, {std::string(kRemote)}},
      {"skip substring",
       {},
       {"remote"},
       false,
       {std::string(kCompute), std::string(kHost), std::string(kMultiEpoch)}},
      {"exact skip needs the whole name", {}, {"remote"}, true, all},
      {"any skip text",
       {},
       {"compute", std::string(kHost)},
       true,
       {std::string(kCompute), std::string(kMultiEpoch), std::string(kRemote)}},
      {"any skip text, substrings",
       {},
       {"compute", "remote"},
       false,
       {std::string(kHost), std::string(kMultiEpoch)}},
      {"skip after filter", {"host"}, {"multi"}, false, {std::string(kHost)}},
      {"nothing matches", {"nothing"}, {}, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The ignored mode stays at its default, which the mark check below expects to keep marks.
    RunOptions options;
    options.filters = row.filters;
    options.skip = row.skip;
    options.exact = row.exact;
    const auto selected = select_tests(registry, options);
    EXPECT_EQ(names_of(selected), row.want);
    // Only the ignored mode touches the marks.
    for (const TestCase& test : selected) EXPECT_TRUE(test.descriptor.ignore);
  }
}

// Uses one unmarked case, one marked case and one unmarked case that expects a failure, so that
// each mode and the exclusion leave a different combination of names and marks.
TEST(Selection, IgnoredModesAndExpectedFailures) {
  TestCase plain = ignored_case("a_plain");
  plain.descriptor.ignore = false;
  TestCase marked = ignored_case("b_marked");
  TestCase expects_failure = ignored_case("c_expects_failure");
  expects_failure.descriptor.ignore = false;
  expects_failure.descriptor.expected_failure = ExpectedFailure::YesWithMessage;
  const TestCase* const entries[] = {&plain, &marked, &expects_failure};
  struct Row {
    const char* name;
    IgnoredMode mode;
    bool exclude_expected_failures;
    Names want;
    // The marks expected after selection, position by position with `want`.
    std::vector<bool> ignore;
  };
  const Row rows[] = {
      {"skip keeps marks",
       IgnoredMode::Skip,
       false,
       {"a_plain", "b_marked", "c_expects_failure"},
       {false, true, false}},
      {"include clears marks",
       IgnoredMode::Include,
       false,
       {"a_plain", "b_marked", "c_expects_failure"},
       {false, false, false}},
      {"only keeps the marked and clears them", IgnoredMode::Only, false, {"b_marked"}, {false}},
      {"exclusion drops expected failures",
       IgnoredMode::Skip,
       true,
       {"a_plain", "b_marked"},
       {false, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunOptions options;
    options.ignored_mode = row.mode;
    options.exclude_expected_failures = row.exclude_expected_failures;
    const auto selected = select_tests(entries, options);
    EXPECT_EQ(names_of(selected), row.want);
    // Collected into a list so that a wrong count of marks fails the comparison too, instead of
    // reading past the end of the row.
    std::vector<bool> ignore;
    for (const TestCase& test : selected) {
      ignore.push_back(test.descriptor.ignore);
      EXPECT_EQ(test.descriptor.ignore_message, kReason);  // never changed
    }
    EXPECT_EQ(ignore, row.ignore);
  }
  EXPECT_TRUE(marked.descriptor.ignore);  // the registry itself is untouched
}

// Combines the mode with a filter: all four cases are marked, so the filter alone narrows them to
// one, whose copy comes back with the mark cleared.
TEST_F(SuiteSelection, OnlyWithFilterSelectsOneRunnableCase) {
  RunOptions options;
  options.ignored_mode = IgnoredMode::Only;
  options.filters = {"multi_epoch"};
  const auto selected = select_tests(registry, options);
  ASSERT_EQ(names_of(selected), Names{std::string(kMultiEpoch)});
  EXPECT_FALSE(selected[0].descriptor.ignore);
  // Four registered cases less the one selected.
  EXPECT_EQ(registry.size() - selected.size(), 3u);
}

// The expected orders are fixed results of the hash chain, so a change to the digest bytes, the
// hash rounds or the swap step shows up here, and would also change the order that a known seed
// reproduces.
TEST_F(SuiteSelection, ShuffleOrderDependsOnSeedAndSelection) {
  struct Row {
    std::uint64_t seed;
    Names skip;
    Names want;
  };
  const std::string compute(kCompute), host(kHost), multi(kMultiEpoch), remote(kRemote);
  const Row rows[] = {
      {1, {}, {host, compute, multi, remote}},
      {0, {}, {remote, multi, compute, host}},
      {42, {}, {remote, host, compute, multi}},
      {1, {"remote"}, {compute, multi, host}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.seed);
    RunOptions options;
    options.skip = row.skip;
    auto tests = select_tests(registry, options);
    shuffle_order(row.seed, tests);
    EXPECT_EQ(names_of(tests), row.want);
  }
}

// With no tests the loop body is not entered, so no remainder by zero is taken. With one test the
// remainder is by 1, which gives j = 0 and no swap.
TEST(ShuffleOrder, HandlesEmptyAndSingleSelections) {
  std::vector<TestCase> none;
  shuffle_order(7, none);
  EXPECT_TRUE(none.empty());
  std::vector<TestCase> one = {ignored_case("only")};
  shuffle_order(7, one);
  EXPECT_EQ(names_of(one), Names{"only"});
}

TEST(ShuffleSeed, GivenSeedElseTimeWhenAskedElseNone) {
  using std::chrono::nanoseconds;
  // Needs a system_clock that counts in nanoseconds, as the one of libstdc++ does; a coarser one
  // has no implicit conversion from this duration.
  const std::chrono::system_clock::time_point now{nanoseconds(1'700'000'000'123'456'789)};
  struct Row {
    const char* name;
    bool shuffle;
    std::optional<std::uint64_t> seed;
    std::optional<std::uint64_t> want;
  };
  // Seed 0 counts as given, because the code asks whether the optional holds a value, not whether
  // that value is nonzero.
  const Row rows[] = {
      {"no shuffle", false, std::nullopt, std::nullopt},
      {"seed without --shuffle", false, 0, 0},
      {"seed wins over the clock", true, 5, 5},
      {"time-based", true, std::nullopt, 1'700'000'000'123'456'789u},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunOptions options;
    options.shuffle = row.shuffle;
    options.shuffle_seed = row.seed;
    EXPECT_EQ(fix_shuffle_seed(options, now), row.want);
  }
}

TEST(ShuffleSeed, ClockBefore1970Fails) {
  using std::chrono::nanoseconds;
  const auto epoch = std::chrono::system_clock::time_point{};
  // The epoch itself is accepted; failure starts one nanosecond earlier.
  EXPECT_EQ(time_based_seed(epoch).value(), 0u);
  const auto before = time_based_seed(epoch - nanoseconds(1500));
  // Stops the test here if a seed came back, since `error()` below needs a failed result.
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message,
            "Failed to get system time: the system clock is set 1500 ns before 1970-01-01 "
            "00:00:00 UTC");

  RunOptions options;
  options.shuffle = true;
  // Stays empty if nothing is thrown, and the prefix check after the catch then fails, so a
  // missing exception is noticed.
  std::string raised;
  try {
    (void)fix_shuffle_seed(options, epoch - nanoseconds(1));
  } catch (const TestFailure& failure) {
    raised = failure.message();
  }
  // `rfind` with position 0 tries the match just at the start, which makes it a prefix test.
  EXPECT_EQ(raised.rfind("Failed to get system time", 0), 0u) << raised;
  // A given seed needs no clock.
  options.shuffle_seed = 9;
  EXPECT_EQ(fix_shuffle_seed(options, epoch - nanoseconds(1)), 9u);
}

// A registry whose order is not name order: a shard takes every total-th test of the selection
// by name, and keeps the registry's order among its own.
TEST(ShardSelection, SplitsTheSelectionInNameOrderAndKeepsRegistryOrderWithinAShard) {
  // By name the positions are a 0, b 1, c 2, d 3, e 4, while the registry runs d, b, e, a, c. This
  // unsorted order takes the branch of the split that sorts positions.
  const TestCase cases[] = {ignored_case("d"), ignored_case("b"), ignored_case("e"),
                            ignored_case("a"), ignored_case("c")};
  const TestCase* const entries[] = {&cases[0], &cases[1], &cases[2], &cases[3], &cases[4]};
  struct Row {
    std::uint64_t total, index;
    Names skip;
    Names want;
  };
  // Index 2 of 3 takes position 2 and would next take 5, past the end, so c stands alone. Index 5
  // of 6 starts past the end and is empty. In the row that skips b, positions 1 and 3 of a, c, d,
  // e are c and e, returned as e, c because the registry lists e first. The two rows for 2 shards
  // share no name and together cover all five.
  const Row rows[] = {
      {1, 0, {}, {"d", "b", "e", "a", "c"}},
      {2, 0, {}, {"e", "a", "c"}},  // a, c, e by name
      {2, 1, {}, {"d", "b"}},
      {3, 2, {}, {"c"}},
      {2, 1, {"b"}, {"e", "c"}},  // a, c, d, e by name once b is skipped
      {6, 5, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.index) + " of " + std::to_string(row.total));
    RunOptions options;
    options.ignored_mode = IgnoredMode::Include;
    options.skip = row.skip;
    // The total comes first and the index second, the reverse of the trace text above.
    options.shard = TestShard{row.total, row.index};
    EXPECT_EQ(names_of(select_tests(TestRegistry{entries}, options)), row.want);
  }
}

}  // namespace
}  // namespace test_runner
