/*
 * Builds the suite's case table at compile time. A constexpr helper fills in the descriptor fields
 * that the cases share, and each case adds its name, the place of that name in the source and a
 * pointer to its body. The bodies come from the test_body template, instantiated with one test
 * function each. registry() then hands out the array of pointers to these constants, so reading
 * the table needs no set-up call.
 */
#include "hardware_suite/registry.h"

#include "hardware_suite/hardware_cases.h"

namespace hardware_suite {

namespace {

using test_runner::TestBody;
using test_runner::TestCase;
using test_runner::TestDescriptor;

// A case whose name spans `start_col` to `end_col` (one past its last character) on `line`.
constexpr TestCase hardware_case(std::string_view name, std::uint64_t line, std::uint64_t start_col,
                                 std::uint64_t end_col, TestBody body) {
  // The same `line` goes into both start and end, so this helper fits only names that sit on one
  // source line.
  return {.descriptor = {.name = name,
                         .ignore = true,
                         .ignore_message = "requires exclusive access to a physical V410",
                         .source_path = kSourcePath,
                         .start_line = line,
                         .start_col = start_col,
                         .end_line = line,
                         .end_col = end_col,
                         .expected_failure = test_runner::ExpectedFailure::No,
                         .expected_message = {},
                         .build_must_fail = false,
                         .build_only = false,
                         .kind = test_runner::TestKind::Integration},
          .body = body};
}

// The columns must agree with the name's length: 52 - 4 = 48 characters here.
constexpr TestCase kComputeExchangeCase =
    hardware_case("generated_compute_exchange_graph_runs_end_to_end", 5, 4, 52,
                  &test_body<&generated_compute_exchange_graph_runs_end_to_end>);
constexpr TestCase kHostExchangeCase =
    hardware_case("generated_host_exchange_graph_runs_end_to_end", 14, 4, 49,
                  &test_body<&generated_host_exchange_graph_runs_end_to_end>);
constexpr TestCase kMultiEpochHostExchangeCase =
    hardware_case("generated_multi_epoch_host_exchange_runs_end_to_end", 26, 4, 55,
                  &test_body<&generated_multi_epoch_host_exchange_runs_end_to_end>);
constexpr TestCase kRemoteTileD2hCase =
    hardware_case("generated_remote_tile_d2h_runs_end_to_end", 40, 4, 45,
                  &test_body<&generated_remote_tile_d2h_runs_end_to_end>);

// Keep the byte order when adding a case: after the common prefix "generated_" the names go on
// with c, h, m and r.
constexpr const TestCase* kCases[] = {&kComputeExchangeCase, &kHostExchangeCase,
                                      &kMultiEpochHostExchangeCase, &kRemoteTileD2hCase};

}  // namespace

test_runner::TestRegistry registry() { return kCases; }

}  // namespace hardware_suite
