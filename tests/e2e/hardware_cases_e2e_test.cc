// The hardware cases run by the built suite against fake runner executables: the suite built over
// a workspace of fake runners (hardware_e2e_fake, see tests/fixtures/fake_runner.cc), over one
// without runners (_missing), with runners lacking the execute bit (_noexec) and with runners
// that are no programs (_badexec).
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_exe.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr std::string_view kCompute = "generated_compute_exchange_graph_runs_end_to_end";
constexpr std::string_view kHost = "generated_host_exchange_graph_runs_end_to_end";
constexpr std::string_view kMultiEpoch = "generated_multi_epoch_host_exchange_runs_end_to_end";
constexpr std::string_view kRemoteTile = "generated_remote_tile_d2h_runs_end_to_end";

// Runs the suite `variant` on the one case `name`, ignored cases included, on one thread.
e2e::ExeResult run_case(std::string_view variant, std::string_view name,
                        std::vector<std::string> env, std::optional<std::string> input = {}) {
  e2e::ExeOptions options;
  options.args = {"--include-ignored", "--test-threads", "1", "--exact", std::string(name)};
  options.env = e2e::base_env();
  options.env.insert(options.env.end(), env.begin(), env.end());
  options.stdin_data = std::move(input);
  return e2e::run_exe(e2e::build_path("hardware_e2e_" + std::string(variant)), options);
}

// The whole report of a run of one selected case that failed with `message` at `line`:`column`,
// while its runner wrote `runner_stdout` straight to standard output.
std::string failed_case_report(std::string_view name, std::string_view runner_stdout, int line,
                               int column, std::string_view message) {
  const std::string n(name);
  return "\nrunning 1 test\ntest " + n + " ... " + std::string(runner_stdout) +
         "FAILED\n\nfailures:\n\n---- " + n + " stdout ----\n\nthread '" + n +
         "' ({TID}) panicked at crates/navo-runtime/tests/hardware_e2e:" + std::to_string(line) +
         ":" + std::to_string(column) + ":\n" + std::string(message) +
         "\nnote: run with `NAVO_BACKTRACE=1` environment variable to display a backtrace\n\n"
         "\nfailures:\n    " +
         n +
         "\n\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 3 filtered out; "
         "finished in {T}s\n\n";
}

// The runner's own output goes straight to the inherited descriptors, in the middle of the
// report line, and never into the case's captured output.
TEST(HardwareCasesE2e, RunnerExitingWithThreeFailsTheCaseWithItsStatus) {
  const e2e::ExeResult result =
      run_case("fake", kHost,
               {"FAKE_RUNNER_EXIT_HOST=3", "FAKE_RUNNER_STDOUT=runner stdout\n",
                "FAKE_RUNNER_STDERR=runner stderr\n"});
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(e2e::mask_variable(result.out),
            failed_case_report(kHost, "runner stdout\n", 18, 5,
                               "V410 host test runner failed with exit status: 3"));
  EXPECT_EQ(result.err, "runner stderr\n");
}

TEST(HardwareCasesE2e, FailureNamesHowTheRunnerEndedOrWhyItDidNotStart) {
  struct Row {
    std::string_view variant;
    std::string_view name;
    std::string setting;
    int line, column;
    std::string_view message;
  };
  const Row rows[] = {
      {"fake", kCompute, "FAKE_RUNNER_SIGNAL_COMPUTE=9", 9, 5,
       "V410 test runner failed with signal: 9 (SIGKILL)"},
      {"fake", kMultiEpoch, "FAKE_RUNNER_SIGNAL_MULTI_EPOCH=34", 32, 5,
       "V410 multi-epoch host exchange test runner failed with signal: 34"},
      {"fake", kRemoteTile, "FAKE_RUNNER_EXIT_REMOTE_D2H=255", 47, 5,
       "V410 remote D2H test runner failed with exit status: 255"},
      {"missing", kRemoteTile, "", 46, 10,
       "launch remote-tile V410 D2H test runner: Os { code: 2, kind: NotFound, message: \"No "
       "such file or directory\" }"},
      {"noexec", kCompute, "", 8, 10,
       "launch single-threaded V410 test runner: Os { code: 13, kind: PermissionDenied, "
       "message: \"Permission denied\" }"},
      {"badexec", kMultiEpoch, "", 31, 10,
       "launch multi-epoch V410 host exchange test runner: Os { code: 8, kind: Uncategorized, "
       "message: \"Exec format error\" }"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.variant) + " " + std::string(row.message));
    std::vector<std::string> env;
    if (!row.setting.empty()) env.push_back(row.setting);
    const e2e::ExeResult result = run_case(row.variant, row.name, env);
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(e2e::mask_variable(result.out),
              failed_case_report(row.name, "", row.line, row.column, row.message));
    EXPECT_EQ(result.err, "");
  }
}

// A temporary directory the fake runners record into, removed with everything in it.
class RecordDir {
 public:
  // The lines of the record of case `key` that start with `prefix`, without it.
  std::vector<std::string> lines(std::string_view key, std::string_view prefix) const {
    const std::string text = e2e::read_text(dir_ / (std::string(key) + ".txt"));
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + start, end - start);
      if (line.starts_with(prefix)) found.emplace_back(line.substr(prefix.size()));
      start = end + 1;
    }
    return found;
  }
  std::string stdin_of(std::string_view key) const {
    const std::string text = e2e::read_text(dir_ / (std::string(key) + ".txt"));
    const std::size_t at = text.find("stdin: ");
    return at == std::string::npos ? "<none>" : text.substr(at + 7);
  }
  const std::string& path() const { return dir_.path(); }

 private:
  testing_support::ScratchDir dir_{"hardware_e2e"};
};

// Every runner gets the suite's whole environment, with its case's variables replacing or
// adding, and nothing else; its argument vector is its path alone.
TEST(HardwareCasesE2e, RunnersGetTheInheritedEnvironmentWithTheirCaseVariables) {
  const RecordDir records;
  std::map<std::string, std::string> inherited = {{"FAKE_RUNNER_RECORD", records.path()},
                                                  {"NAVO_HOST_TEST_BYTES", "1"},
                                                  {"NAVO_HOST_TEST_TILE", "7"},
                                                  {"SUITE_MARKER", "passed = through"}};
  for (const std::string& entry : e2e::base_env()) {
    inherited.emplace(entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1));
  }
  e2e::ExeOptions options;
  options.args = {"--include-ignored"};
  for (const auto& [name, value] : inherited) options.env.push_back(name + "=" + value);
  const e2e::ExeResult result = e2e::run_exe(e2e::build_path("hardware_e2e_fake"), options);
  EXPECT_EQ(result.exit_code, 0) << result.out;

  struct Row {
    std::string_view key, runner;
    std::map<std::string, std::string> set;
  };
  const Row rows[] = {
      {"COMPUTE", "navo-hardware-e2e", {}},
      {"HOST", "navo-host-e2e", {}},
      {"MULTI_EPOCH",
       "navo-host-e2e",
       {{"NAVO_HOST_TEST_EXCHANGE", "1"}, {"NAVO_HOST_TEST_BYTES", "2048"}}},
      {"REMOTE_D2H",
       "navo-host-e2e",
       {{"NAVO_HOST_TEST_REMOTE_D2H", "1"},
        {"NAVO_HOST_TEST_TILE", "1471"},
        {"NAVO_HOST_TEST_BYTES", "8192"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    std::map<std::string, std::string> want = inherited;
    for (const auto& [name, value] : row.set) want[name] = value;
    std::vector<std::string> want_env;
    for (const auto& [name, value] : want) want_env.push_back(name + "=" + value);
    std::sort(want_env.begin(), want_env.end());
    EXPECT_EQ(records.lines(row.key, "env: "), want_env);
    EXPECT_EQ(records.lines(row.key, "argv: "),
              std::vector<std::string>{e2e::build_path("e2e/fake/target/debug/") +
                                       std::string(row.runner)});
  }
}

TEST(HardwareCasesE2e, RunnerReadsTheSuitesStandardInput) {
  const RecordDir records;
  const e2e::ExeResult result =
      run_case("fake", kRemoteTile, {"FAKE_RUNNER_RECORD=" + records.path()}, "operator input\n");
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(records.stdin_of("REMOTE_D2H"), "operator input\n");
}

}  // namespace
