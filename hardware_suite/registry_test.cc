/*
 * Compares the registry with a hand-written copy of what it should hold, row by row and by index.
 * The first two tests look only at the constant data: names, order and descriptor fields. The last
 * one runs each body twice through the fake runner, first undisturbed and then with an exit status
 * planted for that row's key, which shows that each name is tied to its own body.
 */
#include "hardware_suite/registry.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/fake_runner_fixture.h"

namespace hardware_suite {
namespace {

using test_runner::TestCase;

struct Row {
  std::string_view name;
  std::uint64_t line, start_col, end_col;
  std::string_view key;  // the fake runner's key for the runner the body launches
  std::uint32_t failure_line;
};

// Rows stand in registry order, because the tests pair them with the cases by index. `line` is
// where the test function's name stands, while `failure_line` is where its failure is reported,
// such as 5 and 9 in the first row.
const Row kRows[] = {
    {"generated_compute_exchange_graph_runs_end_to_end", 5, 4, 52, "COMPUTE", 9},
    {"generated_host_exchange_graph_runs_end_to_end", 14, 4, 49, "HOST", 18},
    {"generated_multi_epoch_host_exchange_runs_end_to_end", 26, 4, 55, "MULTI_EPOCH", 32},
    {"generated_remote_tile_d2h_runs_end_to_end", 40, 4, 45, "REMOTE_D2H", 47},
};

TEST(Registry, HoldsTheFourCasesInByteOrderOfTheirNames) {
  const test_runner::TestRegistry cases = registry();
  // Fatal on purpose: the loop indexes kRows by the registry's size and would run past its end if
  // the sizes differed.
  ASSERT_EQ(cases.size(), std::size(kRows));
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(cases[i]->descriptor.name, kRows[i].name);
  // Equal neighbours would pass this check, but the exact names compared above rule out
  // duplicates.
  EXPECT_TRUE(std::is_sorted(cases.begin(), cases.end(), [](const TestCase* a, const TestCase* b) {
    return a->descriptor.name < b->descriptor.name;
  }));
}

TEST(Registry, DescribesEachCaseAsAnIgnoredIntegrationTestWithItsNameSpan) {
  const test_runner::TestRegistry cases = registry();
  ASSERT_EQ(cases.size(), std::size(kRows));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const test_runner::TestDescriptor& d = cases[i]->descriptor;
    SCOPED_TRACE(d.name);
    EXPECT_TRUE(d.ignore);
    EXPECT_EQ(d.ignore_message, "requires exclusive access to a physical V410");
    EXPECT_EQ(d.source_path, "crates/navo-runtime/tests/hardware_e2e");
    EXPECT_EQ(d.start_line, kRows[i].line);
    EXPECT_EQ(d.start_col, kRows[i].start_col);
    EXPECT_EQ(d.end_line, kRows[i].line);
    EXPECT_EQ(d.end_col, kRows[i].end_col);
    // Ties the span to the name itself, so a wrong column shows up even if the same mistake was
    // copied into kRows.
    EXPECT_EQ(d.end_col - d.start_col, d.name.size());
    EXPECT_EQ(d.expected_failure, test_runner::ExpectedFailure::No);
    EXPECT_FALSE(d.build_must_fail);
    EXPECT_FALSE(d.build_only);
    EXPECT_EQ(d.kind, test_runner::TestKind::Integration);
    EXPECT_NE(cases[i]->body, nullptr);
  }
}

using RegistryBody = FakeRunnerTest;

// Each body runs its own case: only the runner under the row's key fails, and the failure comes
// from the row's location.
TEST_F(RegistryBody, RunsItsOwnCase) {
  const test_runner::TestRegistry cases = registry();
  ASSERT_EQ(cases.size(), std::size(kRows));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(kRows[i].name);
    test_runner::BodyResult result = test_runner::BodyResult::success();
    // A body can fail in two ways, by a failure that failure_of picks up or by the result it
    // returns, so both are checked.
    EXPECT_FALSE(failure_of([&] { result = cases[i]->body(); }));
    EXPECT_FALSE(result.failure);

    // For the first row this gives FAKE_RUNNER_EXIT_COMPUTE.
    const std::string variable = "FAKE_RUNNER_EXIT_" + std::string(kRows[i].key);
    set(variable, "4");
    const auto failure = failure_of([&] { (void)cases[i]->body(); });
    // Unset before the assertion, which leaves the test at once when it fails, and before the next
    // row runs its body.
    unset(variable);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->where().line, kRows[i].failure_line);
    EXPECT_TRUE(failure->message().ends_with(" failed with exit status: 4")) << failure->message();
  }
}

}  // namespace
}  // namespace hardware_suite
