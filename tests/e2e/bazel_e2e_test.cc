// The suite under the real Bazel, as a user runs it: a workspace whose sh_test targets are the
// README's BUILD snippet and script, pointed at the built suite over the stand-ins (or fake
// runners that hang), run with shards, a test filter and a time-out; the JUnit documents Bazel
// keeps for each shard are read back. Bazel runs without a network: the rule repositories it
// would download are the small local ones of tests/bazel/overrides/, `platforms` is Debian's
// bazel-platforms, and every action runs standalone.
//
// Bazel is /usr/bin/bazel (Debian's bazel-bootstrap) unless NAVO_BAZEL names another, and the
// platforms repository is /usr/share/bazel/tools/platforms unless NAVO_BAZEL_PLATFORMS names
// another; without them the tests skip, saying so.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/junit_cases.h"
#include "tests/e2e/run_exe.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/simulated_devices.h"

namespace {

using testing_support::ScratchDir;

std::string setting(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);  // NOLINT(concurrency-mt-unsafe): before threads
  return value != nullptr && *value != '\0' ? value : fallback;
}

const std::string& bazel() {
  static const std::string path = setting("NAVO_BAZEL", "/usr/bin/bazel");
  return path;
}

const std::string& platforms() {
  static const std::string path =
      setting("NAVO_BAZEL_PLATFORMS", "/usr/share/bazel/tools/platforms");
  return path;
}

// Why the tests cannot run Bazel here, or nothing.
std::string bazel_missing() {
  if (::access(bazel().c_str(), X_OK) != 0) {
    return "Bazel is not installed at " + bazel() +
           " (apt-get install bazel-bootstrap, or set NAVO_BAZEL)";
  }
  if (::access((platforms() + "/BUILD").c_str(), R_OK) != 0) {
    return "the Bazel platforms repository is not at " + platforms() +
           " (apt-get install bazel-platforms, or set NAVO_BAZEL_PLATFORMS)";
  }
  return "";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "no `" << from << "` in\n" << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One sh_test target of the workspace: the README's snippet and script, renamed, with their shard
// count and the suite they run.
struct Target {
  std::string name;
  int shards;
  std::string suite;
};

// A workspace in a scratch folder, with Bazel's output root beside it.
class Workspace {
 public:
  explicit Workspace(const std::vector<Target>& targets) {
    namespace fs = std::filesystem;
    fs::copy(e2e::source_path("tests/bazel"), dir_ / "workspace", fs::copy_options::recursive);
    std::string build;
    for (const Target& target : targets) {
      std::string rule = e2e::readme_block("bazel-build");
      rule = replaced(rule, "name = \"hardware_e2e\"", "name = \"" + target.name + "\"");
      rule = replaced(rule, "srcs = [\"hardware_e2e.sh\"]", "srcs = [\"" + target.name + ".sh\"]");
      rule = replaced(rule, "shard_count = 4", "shard_count = " + std::to_string(target.shards));
      build += rule + "\n";
      const std::string script =
          dir_.write_file("workspace/" + target.name + ".sh",
                          replaced(e2e::readme_block("bazel-script"),
                                   "/path/to/BUILD-device/hardware_e2e", target.suite));
      fs::permissions(script, fs::perms::owner_all);
    }
    dir_.write_file("workspace/BUILD", build);
    fs::create_directories(locks());
    fs::create_directories(devices());
    // The README's .bazelrc, its lock folder this workspace's own.
    dir_.write_file("workspace/.bazelrc",
                    replaced(e2e::readme_block("bazel-rc"), "/run/lock", locks()));
  }

  // Bazel leaves read-only folders in its output root: they are made writable, so that the
  // scratch folder can go.
  ~Workspace() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(dir_.path(), ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // `bazel test` with `args` in the workspace, with the devices' locks and the simulated
  // devices in folders of its own: how it ended and what it printed. `sandboxed`: in Bazel's
  // sandbox rather than standalone.
  e2e::ExeResult test(std::vector<std::string> args, bool sandboxed = false) const {
    const std::string workspace = dir_ / "workspace";
    std::vector<std::string> command = {"--batch",
                                        "--nohome_rc",
                                        "--output_user_root=" + (dir_ / "root"),
                                        "test",
                                        "--noshow_progress",
                                        "--override_repository=platforms=" + platforms(),
                                        "--test_env=NAVO_DEVICE_LOCK_DIR=" + locks(),
                                        "--test_env=NAVO_SIMULATED_V410_DIR=" + devices()};
    if (sandboxed) {
      command.push_back("--sandbox_writable_path=" + devices());
    } else {
      command.push_back("--spawn_strategy=standalone");
    }
    for (const char* repository :
         {"remote_coverage_tools", "rules_cc", "rules_java", "rules_proto", "rules_python"}) {
      command.push_back("--override_repository=" + std::string(repository) + "=" + workspace +
                        "/overrides/" + repository);
    }
    command.insert(command.end(), args.begin(), args.end());
    // Bazel runs in the workspace: a shell changes into it first. The system's rc file stays:
    // Debian's Bazel finds its install base through it.
    command.insert(command.begin(), {"-c", "cd \"$0\" && exec \"$@\"", workspace, bazel()});
    return e2e::run_exe("/bin/sh", {.args = command,
                                    .env = e2e::env_with({"HOME=" + (dir_ / "home")}),
                                    .timeout_seconds = 300});
  }

  // The suite's device locks; the simulated devices' locks and log.
  std::string locks() const { return dir_ / "locks"; }
  std::string devices() const { return dir_ / "devices"; }

  // The JUnit document Bazel kept for shard `shard` (from 1) of `shards` of `target`.
  std::string document(const std::string& target, int shard, int shards) const {
    return e2e::read_text(shard_file(target, shard, shards, "test.xml"));
  }

  // What every shard of `target` printed (Bazel's test.log of each), to show with a failure.
  std::string logs(const std::string& target, int shards) const {
    std::string text;
    for (int shard = 1; shard <= shards; ++shard) {
      const std::string log = shard_file(target, shard, shards, "test.log");
      std::ifstream in(log);
      text += "==> " + log + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }

 private:
  std::string shard_file(const std::string& target, int shard, int shards,
                         const std::string& name) const {
    const std::string folder = dir_ / ("workspace/bazel-testlogs/" + target);
    return shards == 1 ? folder + "/" + name
                       : folder + "/shard_" + std::to_string(shard) + "_of_" +
                             std::to_string(shards) + "/" + name;
  }

  ScratchDir dir_{"bazel_lab"};
};

const std::vector<std::string> kScenarios = {
    "generated_compute_exchange_graph_runs_end_to_end",
    "generated_host_exchange_graph_runs_end_to_end",
    "generated_multi_epoch_host_exchange_runs_end_to_end",
    "generated_remote_tile_d2h_runs_end_to_end",
};

TEST(BazelShards, TheShardsTogetherRunEachScenarioOnceAndBazelShowsEachCase) {
  if (const std::string missing = bazel_missing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string suite = e2e::build_path("hardware_e2e_stand_in");
  const Workspace workspace({{"two_shards", 2, suite}, {"five_shards", 5, suite}});
  const e2e::ExeResult run = workspace.test({"//:two_shards", "//:five_shards"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  for (const int shards : {2, 5}) {
    SCOPED_TRACE(shards);
    std::map<std::string, int> ran;
    for (int shard = 1; shard <= shards; ++shard) {
      const std::string document =
          workspace.document(shards == 2 ? "two_shards" : "five_shards", shard, shards);
      EXPECT_TRUE(e2e::is_whole_junit(document)) << document;
      for (const auto& [name, failed] : e2e::junit_cases(document)) {
        ++ran[name];
        EXPECT_FALSE(failed) << name;
      }
    }
    ASSERT_EQ(ran.size(), kScenarios.size());
    for (const std::string& name : kScenarios) EXPECT_EQ(ran[name], 1) << name;
  }
}

TEST(BazelShards, ATestFilterNarrowsEveryShard) {
  if (const std::string missing = bazel_missing(); !missing.empty()) GTEST_SKIP() << missing;
  const Workspace workspace({{"filtered", 2, e2e::build_path("hardware_e2e_stand_in")}});
  const e2e::ExeResult run = workspace.test({"//:filtered", "--test_filter=host_exchange"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  std::map<std::string, bool> ran = e2e::junit_cases(workspace.document("filtered", 1, 2));
  ran.merge(e2e::junit_cases(workspace.document("filtered", 2, 2)));
  EXPECT_EQ(ran, (std::map<std::string, bool>{{kScenarios[1], false}, {kScenarios[2], false}}));
}

// The README's recipe as it stands, on a machine with one device: the four shards start at once
// and take the device in turn, every call runs them again, and `bazel test //...` leaves them.
TEST(BazelRecipe, OnOneDeviceTheShardsTakeTurnsAndEveryCallRunsThemAgain) {
  if (const std::string missing = bazel_missing(); !missing.empty()) GTEST_SKIP() << missing;
  const Workspace workspace({{"hardware_e2e", 4, e2e::build_path("hardware_e2e_stand_in")}});
  const std::vector<std::string> args = {"//:hardware_e2e",
                                         "--test_env=NAVO_SIMULATED_V410_LATENCY_MS=300"};
  const e2e::ExeResult first = workspace.test(args, true);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err << workspace.logs("hardware_e2e", 4);
  std::vector<testing_support::Hold> holds = testing_support::read_holds(workspace.devices());
  ASSERT_EQ(holds.size(), 4u);
  testing_support::expect_no_device_shared(holds);
  for (const testing_support::Hold& hold : holds) EXPECT_EQ(hold.device, "0");

  const e2e::ExeResult again = workspace.test(args, true);
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err << workspace.logs("hardware_e2e", 4);
  EXPECT_EQ((again.out + again.err).find("(cached)"), std::string::npos) << again.out << again.err;
  holds = testing_support::read_holds(workspace.devices());
  EXPECT_EQ(holds.size(), 8u);
  testing_support::expect_no_device_shared(holds);

  // Bazel's exit status 4: no test to run.
  const e2e::ExeResult everything = workspace.test({"//..."}, true);
  EXPECT_EQ(everything.exit_code, 4) << everything.out << everything.err;
  EXPECT_EQ(testing_support::read_holds(workspace.devices()).size(), 8u);
}

// One shard: compute, host and multi-epoch pass, then the remote-tile runner hangs. Under
// Bazel's time-out of 24 seconds the suite has 9 of its own: 4 for a device, 5 for the runner,
// whose test fails as the suite's own time-out; 5 seconds leave nothing to derive, and Bazel's
// SIGTERM cancels the run. Either way the shard's document is whole, the hung test failed.
TEST(BazelTimeout, AShardThatHangsKeepsAWholeDocumentWithTheHungTestFailed) {
  if (const std::string missing = bazel_missing(); !missing.empty()) GTEST_SKIP() << missing;
  struct Row {
    const char* timeout;
    bool bazel_times_out;
    const char* failure;
  };
  const Row rows[] = {
      {"24", false,
       " was still running 5 seconds after its start (derived from TEST_TIMEOUT=24) and "
       "received SIGTERM"},
      {"5", true, "cancelled by SIGTERM"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.timeout);
    const Workspace workspace({{"hangs", 1, e2e::build_path("hardware_e2e_fake")}});
    const e2e::ExeResult run =
        workspace.test({"//:hangs", "--test_timeout=" + std::string(row.timeout),
                        "--test_env=FAKE_RUNNER_SLEEP_MS_REMOTE_D2H=600000"});
    EXPECT_NE(run.exit_code, 0);
    const std::string said = run.out + run.err;
    EXPECT_EQ(said.find("TIMEOUT") != std::string::npos, row.bazel_times_out) << said;
    EXPECT_NE(said.find(row.bazel_times_out ? "TIMEOUT" : "FAILED"), std::string::npos) << said;
    const std::string document = workspace.document("hangs", 1, 1);
    EXPECT_TRUE(e2e::is_whole_junit(document)) << document;
    EXPECT_EQ(e2e::junit_cases(document), (std::map<std::string, bool>{{kScenarios[0], false},
                                                                       {kScenarios[1], false},
                                                                       {kScenarios[2], false},
                                                                       {kScenarios[3], true}}))
        << document;
    EXPECT_NE(document.find(row.failure), std::string::npos) << document;
  }
}

}  // namespace
