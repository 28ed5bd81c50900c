#include "hardware_suite/hardware_cases.h"

#include <string>
#include <utility>
#include <vector>

#include "hardware_suite/status_text.h"
#include "hardware_suite/workspace_root.h"
#include "test_runner/capture/capture.h"
#include "test_runner/capture/failure.h"
#include "test_runner/command_line/settings.h"
#include "test_runner/runner_processes/cancellation.h"
#include "test_runner/runner_processes/device_pool.h"

namespace hardware_suite {

namespace {

using test_runner::EnvironmentPair;
using test_runner::SourceLocation;

// The numbers are positions in kSourcePath, not in this file, so moving code here must leave them
// as they are.
constexpr SourceLocation at(std::uint32_t line, std::uint32_t column) {
  return {kSourcePath, line, column};
}

// RunnerLaunch holds only a span over these pairs, so the arrays need static storage to live as
// long as the records.
constexpr EnvironmentPair kMultiEpochEnvironment[] = {{"NAVO_HOST_TEST_EXCHANGE", "1"},
                                                      {"NAVO_HOST_TEST_BYTES", "2048"}};
constexpr EnvironmentPair kRemoteTileEnvironment[] = {{"NAVO_HOST_TEST_REMOTE_D2H", "1"},
                                                      {"NAVO_HOST_TEST_TILE", "1471"},
                                                      {"NAVO_HOST_TEST_BYTES", "8192"}};

// Serves a failed wait as well as a failed start. Since it never returns, run_runner can use the
// checked result on the next line.
[[noreturn]] void raise_launch_failure(const RunnerLaunch& launch, test_runner::OsError error) {
  std::string message(launch.launch_message);
  message += ": ";
  message += test_runner::os_error_text(error);
  test_runner::raise_failure(std::move(message), launch.launch_location);
}

// The launch's failure message with the status text in its "{status}" slot.
std::string failure_message(const RunnerLaunch& launch, test_runner::WaitStatus status) {
  constexpr std::string_view kSlot = "{status}";
  std::string message(launch.failure_message);
  const std::size_t slot = message.find(kSlot);
  // With exit status 3, "V410 test runner failed with {status}" becomes "V410 test runner failed
  // with exit status: 3"; a text without the slot comes back unchanged.
  if (slot != std::string::npos) message.replace(slot, kSlot.size(), status_text(status));
  return message;
}

// The failure message of a runner executable that outlived the run's time limit: the launch's
// failure message with "timed out: ..." in place of "failed with {status}", saying which
// executable, the limit, the signals it received and how it ended.
std::string timeout_message(const RunnerLaunch& launch, std::string_view path,
                            std::chrono::seconds limit, const test_runner::LimitedWait& waited) {
  constexpr std::string_view kFailed = "failed with {status}";
  const std::string seconds = std::to_string(limit.count());
  std::string what = "timed out: ";
  what += path;
  what += " was still running ";
  what += seconds;
  what += limit.count() == 1 ? " second" : " seconds";
  what += " after its start (";
  // The setting the limit came from, e.g. "NAVO_RUNNER_TIMEOUT=600" or a derived one.
  what += test_runner::runner_time_limit_origin();
  what += ") and received SIGTERM";
  if (waited.killed) {
    what += ", then SIGKILL ";
    what += std::to_string(test_runner::kCancellationGrace.count());
    what += " seconds later";
  }
  what += "; it ended with ";
  what += status_text(waited.status);
  std::string message(launch.failure_message);
  const std::size_t slot = message.find(kFailed);
  if (slot == std::string::npos) return message + ": " + what;
  message.replace(slot, kFailed.size(), what);
  return message;
}

// What the runner executable wrote, when its output was captured: into the test's captured
// output, as if the body had printed it, before the failure report that may follow.
void keep_runner_output(const test_runner::ChildProcess& child) {
  if (child.output() == nullptr) return;
  const std::string text = child.output()->text();
  if (!text.empty()) test_runner::print_stdout(text);
}

}  // namespace

// The extern declarations in the header give these records external linkage; a namespace-scope
// constexpr object would otherwise be local to this file.
constexpr RunnerLaunch kComputeExchangeLaunch = {
    .executable = "target/debug/navo-hardware-e2e",
    .environment = {},
    .launch_message = "launch single-threaded V410 test runner",
    .launch_location = at(8, 10),
    .failure_message = "V410 test runner failed with {status}",
    .failure_location = at(9, 5)};

// Adds no variables, so inherited NAVO_HOST_TEST_ settings reach the runner as they are.
constexpr RunnerLaunch kHostExchangeLaunch = {
    .executable = "target/debug/navo-host-e2e",
    .environment = {},
    .launch_message = "launch V410 host exchange test runner",
    .launch_location = at(17, 10),
    .failure_message = "V410 host test runner failed with {status}",
    .failure_location = at(18, 5)};

constexpr RunnerLaunch kMultiEpochHostExchangeLaunch = {
    .executable = "target/debug/navo-host-e2e",
    .environment = kMultiEpochEnvironment,
    .launch_message = "launch multi-epoch V410 host exchange test runner",
    .launch_location = at(31, 10),
    .failure_message = "V410 multi-epoch host exchange test runner failed with {status}",
    .failure_location = at(32, 5)};

constexpr RunnerLaunch kRemoteTileD2hLaunch = {
    .executable = "target/debug/navo-host-e2e",
    .environment = kRemoteTileEnvironment,
    .launch_message = "launch remote-tile V410 D2H test runner",
    .launch_location = at(46, 10),
    .failure_message = "V410 remote D2H test runner failed with {status}",
    .failure_location = at(47, 5)};

void run_runner(const RunnerLaunch& launch, std::string_view workspace_root) {
  std::string path(workspace_root);
  path += '/';
  path += launch.executable;
  // With a device pool, the test holds a device of its own until its runner has ended (the
  // runner inherits the lock) and tells the runner which one.
  auto device = test_runner::take_device(test_runner::thread_report_name());
  if (!device) {
    test_runner::raise_failure(std::string(launch.launch_message) + ": " + device.error().message,
                               launch.launch_location);
  }
  std::vector<EnvironmentPair> environment(launch.environment.begin(), launch.environment.end());
  // The runner names only the device this run gave it: one left in the caller's environment,
  // which no lock of this run holds, does not reach it.
  environment.push_back(*device ? EnvironmentPair{test_runner::kDeviceVariable, (*device)->id()}
                                : EnvironmentPair{test_runner::kDeviceVariable, "", true});
  auto child = test_runner::spawn_process(path, environment,
                                          *device ? (*device)->fds() : std::span<const int>{});
  if (!child) raise_launch_failure(launch, child.error());
  if (const auto limit = test_runner::runner_time_limit()) {
    const auto waited = test_runner::wait_within(*child, *limit, test_runner::kCancellationGrace);
    keep_runner_output(*child);
    if (!waited) raise_launch_failure(launch, waited.error());
    if (waited->timed_out) {
      test_runner::raise_failure(timeout_message(launch, path, *limit, *waited),
                                 launch.failure_location);
    }
    if (waited->status.success()) return;
    test_runner::raise_failure(failure_message(launch, waited->status), launch.failure_location);
  }
  const auto status = test_runner::wait_for(*child);
  keep_runner_output(*child);
  if (!status) raise_launch_failure(launch, status.error());
  if (status->success()) return;
  test_runner::raise_failure(failure_message(launch, *status), launch.failure_location);
}

// The case functions take nothing and return void so that they fit the template parameter of
// test_body.
void generated_compute_exchange_graph_runs_end_to_end() {
  run_runner(kComputeExchangeLaunch, workspace_root());
}

void generated_host_exchange_graph_runs_end_to_end() {
  run_runner(kHostExchangeLaunch, workspace_root());
}

void generated_multi_epoch_host_exchange_runs_end_to_end() {
  run_runner(kMultiEpochHostExchangeLaunch, workspace_root());
}

void generated_remote_tile_d2h_runs_end_to_end() {
  run_runner(kRemoteTileD2hLaunch, workspace_root());
}

}  // namespace hardware_suite
