// Every environment setting of the runner: its name and how its value is read. The rest of the
// runner gets plain values from here, never the variables. Pure functions over an Environment
// snapshot; any thread. A variable that is unset or not valid UTF-8 counts as absent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_runner/capture/failure.h"
#include "test_runner/command_line/options.h"
#include "test_runner/platform/environment.h"
#include "test_runner/result.h"

namespace test_runner {

inline constexpr std::string_view kBootstrapVariable = "NAVO_BOOTSTRAP";
inline constexpr std::string_view kNoCaptureVariable = "NAVO_TEST_NOCAPTURE";
inline constexpr std::string_view kShuffleVariable = "NAVO_TEST_SHUFFLE";
inline constexpr std::string_view kShuffleSeedVariable = "NAVO_TEST_SHUFFLE_SEED";
inline constexpr std::string_view kUnitTimeVariable = "NAVO_TEST_TIME_UNIT";
inline constexpr std::string_view kIntegrationTimeVariable = "NAVO_TEST_TIME_INTEGRATION";
inline constexpr std::string_view kDocTimeVariable = "NAVO_TEST_TIME_DOC";
inline constexpr std::string_view kThreadCountVariable = "NAVO_TEST_THREADS";
inline constexpr std::string_view kMinStackVariable = "NAVO_MIN_STACK";
inline constexpr std::string_view kBacktraceVariable = "NAVO_BACKTRACE";
inline constexpr std::string_view kRunnerTimeoutVariable = "NAVO_RUNNER_TIMEOUT";
inline constexpr std::string_view kNoColourVariable = "NO_COLOR";
inline constexpr std::string_view kCaptureRunnerOutputVariable = "NAVO_CAPTURE_RUNNER_OUTPUT";
inline constexpr std::string_view kReportJunitVariable = "NAVO_REPORT_JUNIT";
inline constexpr std::string_view kReportJsonVariable = "NAVO_REPORT_JSON";
inline constexpr std::string_view kDevicesVariable = "NAVO_V410_DEVICES";
inline constexpr std::string_view kDeviceLockDirVariable = "NAVO_DEVICE_LOCK_DIR";
inline constexpr std::string_view kDeviceWaitVariable = "NAVO_DEVICE_WAIT";
inline constexpr std::string_view kCtestDeviceVariable = "CTEST_RESOURCE_GROUP_0_V410";
// The pool when no other setting names one: the device build's CTest tests set it.
inline constexpr std::string_view kDefaultDevicesVariable = "NAVO_V410_DEFAULT_DEVICES";
// The devices a Slurm job step (else its job) was given, where a site registers the V410 as a
// typed generic GPU resource: Slurm sets these itself.
inline constexpr std::string_view kSlurmStepGpusVariable = "SLURM_STEP_GPUS";
inline constexpr std::string_view kSlurmJobGpusVariable = "SLURM_JOB_GPUS";
// The test-engine protocol (shards, result files, filter, premature exit) that a run speaks when
// an engine sets these.
inline constexpr std::string_view kTotalShardsVariable = "TEST_TOTAL_SHARDS";
inline constexpr std::string_view kShardIndexVariable = "TEST_SHARD_INDEX";
inline constexpr std::string_view kShardStatusFileVariable = "TEST_SHARD_STATUS_FILE";
inline constexpr std::string_view kXmlOutputFileVariable = "XML_OUTPUT_FILE";
inline constexpr std::string_view kUndeclaredOutputsDirVariable = "TEST_UNDECLARED_OUTPUTS_DIR";
inline constexpr std::string_view kEngineTestFilterVariable = "TESTBRIDGE_TEST_ONLY";
inline constexpr std::string_view kPrematureExitFileVariable = "TEST_PREMATURE_EXIT_FILE";
// The engine's time-out of the run in seconds, past which it sends SIGTERM.
inline constexpr std::string_view kEngineTimeoutVariable = "TEST_TIMEOUT";
// How long before the engine's time-out a run whose bounds are derived from it is over: the
// runner grace (10 seconds) and the report fit in it.
inline constexpr std::chrono::seconds kEngineTimeoutMargin{15};
// The JSON event stream's file in the undeclared-outputs folder.
inline constexpr std::string_view kUndeclaredJsonFile = "hardware_e2e.jsonl";
// The variable that tells a runner executable which device it holds.
inline constexpr std::string_view kDeviceVariable = "NAVO_V410_DEVICE";
// Where device locks live when the lock-folder variable is unset: the system's lock folder.
inline constexpr std::string_view kDefaultDeviceLockDir = "/run/lock";

// A test thread's stack when the minimum-stack variable gives none, and the smallest the
// platform allows (a smaller value is raised to it).
inline constexpr std::size_t kDefaultTestStack = std::size_t{2} << 20;
inline constexpr std::size_t kSmallestTestStack = 16384;

// Whether `variable` is present with a value other than exactly "0" (the empty value counts as
// on): the reading of the no-capture and shuffle variables.
bool switch_setting(const Environment& env, std::string_view variable);

// The shuffle-seed variable: nothing when absent, else its value as a number. A value that is
// not a number gives an Error holding the failure message to raise.
Result<std::optional<std::uint64_t>> shuffle_seed_setting(const Environment& env);

// A time variable: nothing when absent, else "WARN,CRITICAL" in whole milliseconds. A malformed
// value, or a warn time above the critical time, gives an Error holding the failure message to
// raise. Times too long for the nanosecond clock are held as the longest duration it has.
Result<std::optional<TimeThresholds>> time_setting(const Environment& env,
                                                   std::string_view variable);

// The thread-count variable: nothing when absent, else a positive count. A value that is not a
// positive number gives an Error holding the failure message to raise.
Result<std::optional<std::size_t>> thread_count_setting(const Environment& env);

// The minimum-stack variable: the stack size of a test thread in bytes, at least
// kSmallestTestStack; kDefaultTestStack when absent or not a number.
std::size_t min_stack_setting(const Environment& env);

// The runner time-limit variable: nothing when absent, else a positive whole number of seconds.
// Any other value gives an Error holding the failure message to raise.
Result<std::optional<std::chrono::seconds>> runner_timeout_setting(const Environment& env);

// The runner-output capture variable: false when absent or "0", true for "1". Any other value
// gives an Error holding the failure message to raise.
Result<bool> capture_runner_output_setting(const Environment& env);

// The report-file variables: the files that get the JUnit document and the JSON event stream of
// a run beside the report on standard output. A variable that is set names a path, whatever its
// bytes (an empty one is a path that cannot be created).
// An engine's result files fill in for an unset variable: XML_OUTPUT_FILE for the JUnit
// document, "hardware_e2e.jsonl" in TEST_UNDECLARED_OUTPUTS_DIR for the JSON event stream. Each
// file's `..._variable` names where its path came from, for the error messages.
struct ReportFileSettings {
  std::optional<std::string> junit;
  std::optional<std::string> json;
  std::string junit_variable = std::string(kReportJunitVariable);
  std::string json_variable = std::string(kReportJsonVariable);
};
ReportFileSettings report_file_settings(const Environment& env);

// The shard a run executes, from TEST_TOTAL_SHARDS and TEST_SHARD_INDEX: nothing when neither is
// set. Both must be set, as whole numbers, the total above 0 and the index below it; otherwise
// an Error naming both (the text after "error: ").
Result<std::optional<TestShard>> shard_setting(const Environment& env);

// The engine's test filter (TESTBRIDGE_TEST_ONLY): nothing when it is unset or empty.
std::optional<std::string> engine_filter_setting(const Environment& env);

// The devices a run's tests hold exclusively, one each while its runner runs, and the bounds of
// its runner executables. The pool is the first of: only the device CTest assigned the test
// (which the pool variable, when set, must list), the pool variable's ids (comma-separated),
// Slurm's step devices, Slurm's job devices, the default-pool variable's. `lock_dir` is the
// lock-folder variable or kDefaultDeviceLockDir; `wait` bounds the wait for a free device (none:
// no bound). Each bound carries what it came from, as failure messages name it
// ("NAVO_DEVICE_WAIT=60", "derived from TEST_TIMEOUT=900").
struct SettingBound {
  std::chrono::seconds limit;
  std::string origin;
};

struct DevicePoolSettings {
  std::vector<std::string> devices;
  std::string lock_dir;
  std::optional<SettingBound> wait;
};

struct RunnerSettings {
  std::optional<SettingBound> time_limit;
  std::optional<DevicePoolSettings> devices;
};

// The device settings and the runner time limit. No pool when no variable names devices. An id
// is letters, digits and ".", "_", "-", ":" (it names a lock file), neither "." nor ".."; an
// empty or repeated id, a malformed CTest assignment ("id:ID,slots:N"), a CTest device outside a
// given pool variable, an empty lock folder, a wait that is not a whole number of seconds, a
// time limit that is not a positive one or an engine time-out that is not a positive one gives an
// Error holding the failure message to raise. The wait is checked even without a pool. Whether
// the lock folder can be used is for the pool to find out.
//
// With the engine's time-out set, an unset bound is derived from it: the run is to be over
// kEngineTimeoutMargin before it, and of that time a waiting test gets half and its runner the
// rest when neither bound is set, the runner all of it without a pool, and either bound what the
// other one leaves.
Result<RunnerSettings> runner_settings(const Environment& env);

// The derived bounds of an engine time-out of `timeout` (see runner_settings), for the bounds not
// given: nothing where the time-out leaves no second for a runner.
struct DerivedBounds {
  std::optional<std::chrono::seconds> runner;
  std::optional<std::chrono::seconds> wait;
};
DerivedBounds derive_bounds(std::chrono::seconds timeout,
                            std::optional<std::chrono::seconds> runner,
                            std::optional<std::chrono::seconds> wait, bool pool);

// Whether the user asked for no colour: NO_COLOR is set to a non-empty value (any bytes).
bool no_colour_setting(const Environment& env);

// The backtrace variable: Off when absent or "0", Full for "full", Short for any other value.
BacktraceMode backtrace_setting(const Environment& env);

}  // namespace test_runner
