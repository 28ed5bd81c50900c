// The four hardware cases. Each launches one runner executable of the workspace with its
// scenario's variables, waits for it to end and passes exactly when it exits with status 0;
// otherwise it raises a failure (test_runner::raise_failure) with its own message and location.
// A case keeps no state and takes no lock: any number may run at once, each on its own thread.
// The runner executable's output goes straight to the inherited descriptors, never to a
// capture buffer.
#pragma once

#include <span>
#include <string_view>

#include "test_runner/registry_types.h"
#include "test_runner/runner_processes/process.h"

namespace hardware_suite {

// The source file the registry and every failure location of the cases name.
inline constexpr std::string_view kSourcePath = "crates/navo-runtime/tests/hardware_e2e";

// The fixed launch data of one case.
struct RunnerLaunch {
  // The runner executable relative to the workspace root, e.g. "target/debug/navo-host-e2e".
  std::string_view executable;
  // Variables set on top of the inherited environment, in this order.
  std::span<const test_runner::EnvironmentPair> environment;
  // Opens the failure message when the start or the wait fails.
  std::string_view launch_message;
  test_runner::SourceLocation launch_location;
  // The failure message when the runner ends other than with exit status 0; "{status}" stands
  // for the status text.
  std::string_view failure_message;
  test_runner::SourceLocation failure_location;
};

// The records of the four cases, in source order.
extern const RunnerLaunch kComputeExchangeLaunch;
extern const RunnerLaunch kHostExchangeLaunch;
extern const RunnerLaunch kMultiEpochHostExchangeLaunch;
extern const RunnerLaunch kRemoteTileD2hLaunch;

// Runs `launch` with the runner executable at `workspace_root` + "/" + launch.executable and
// returns when it exited with status 0. Raises "{launch_message}: {os error text}" at the launch
// location when the start or the wait fails, and the failure message with its status text at the
// failure location when the runner ended otherwise. The runner has ended whenever this returns
// or raises after a successful start.
void run_runner(const RunnerLaunch& launch, std::string_view workspace_root);

// The four test functions: run_runner over the case's record and the suite's workspace root.
void generated_compute_exchange_graph_runs_end_to_end();
void generated_host_exchange_graph_runs_end_to_end();
void generated_multi_epoch_host_exchange_runs_end_to_end();
void generated_remote_tile_d2h_runs_end_to_end();

// The body wrapper the registry holds for a test function: calls it and, when it returns,
// returns success. A failure raised by the function passes through to the runner.
template <void (*kTest)()>
test_runner::BodyResult test_body() {
  kTest();
  return test_runner::BodyResult::success();
}

}  // namespace hardware_suite
