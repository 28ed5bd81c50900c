// The scenarios as CTest tests, run by the real ctest over device files (CTest's resource files)
// of simulated V410s.
// The build registers hardware_e2e's scenarios in its own test directory and those of
// hardware_e2e_stand_in (25-second CTest time-out, 8 seconds of it for a device, 2 for the runner)
// in ctest-lab/; each test here runs ctest in a
// scratch test directory of its own that includes ctest-lab/, with the simulated devices' locks
// and log in a scratch folder, so that tests running side by side never share a device.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_exe.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/simulated_devices.h"

namespace {

using testing_support::expect_no_device_shared;
using testing_support::Hold;
using testing_support::ScratchDir;

// A device file (CTest's resource file) with one V410 per entry of `slots` (its slot count),
// ids "0", "1", ...
std::string device_file(const std::vector<int>& slots) {
  std::string devices;
  for (std::size_t id = 0; id < slots.size(); ++id) {
    if (id > 0) devices += ", ";
    devices +=
        "{\"id\": \"" + std::to_string(id) + "\", \"slots\": " + std::to_string(slots[id]) + "}";
  }
  return "{\"version\": {\"major\": 1, \"minor\": 0},\n \"local\": [{\"v410\": [" + devices +
         "]}]}\n";
}

// One line of the simulated devices' log: a runner's hold of a device.
// A scratch CTest test directory over the stand-in suite's registered scenarios, with the
// simulated devices' folder beside it.
class Lab {
 public:
  Lab() {
    scratch_.write_file("tests/CTestTestfile.cmake",
                        "include(\"" + e2e::build_path("ctest-lab/CTestTestfile.cmake") + "\")\n");
  }

  // Runs ctest over the scenarios with `args`, the stand-ins' device latency `latency_ms` and
  // the device file `devices_text` (none when empty).
  e2e::ExeResult ctest(std::vector<std::string> args, int latency_ms,
                       const std::string& devices_text) {
    args.insert(args.begin(), {"--test-dir", scratch_ / "tests", "--output-on-failure"});
    if (!devices_text.empty()) {
      args.push_back("--resource-spec-file");
      args.push_back(scratch_.write_file("lab.json", devices_text));
    }
    return e2e::run_exe(
        NAVO_CTEST, {.args = args,
                     .env = e2e::env_with(
                         {"NAVO_SIMULATED_V410_DIR=" + devices(), "NAVO_DEVICE_LOCK_DIR=" + locks(),
                          "NAVO_SIMULATED_V410_LATENCY_MS=" + std::to_string(latency_ms)}),
                     .timeout_seconds = 120});
  }

  // The simulated devices' own locks and log; the suite's device locks.
  std::string devices() const { return scratch_ / "devices"; }
  std::string locks() const { return scratch_.path(); }

  // The holds the stand-ins logged, in the order they ended.
  std::vector<Hold> holds() const { return testing_support::read_holds(devices()); }

 private:
  ScratchDir scratch_{"ctest_lab"};
};

const std::vector<std::string> kScenarios = {
    "generated_compute_exchange_graph_runs_end_to_end",
    "generated_host_exchange_graph_runs_end_to_end",
    "generated_multi_epoch_host_exchange_runs_end_to_end",
    "generated_remote_tile_d2h_runs_end_to_end",
};

TEST(CtestRegistration, EachScenarioOfTheBuiltSuiteIsATestOfItsOwn) {
  // What ctest knows of each v410 test, one line per test, from its own JSON description.
  const std::string query =
      "\"$0\" --test-dir \"$1\" -L '^v410$' --show-only=json-v1 | jq -r '.tests[] | [.name, "
      "(.command | join(\" \")), (.properties | map({(.name): .value}) | add | tojson)] | "
      "join(\" | \")'";
  const e2e::ExeResult described = e2e::run_exe(
      "/bin/sh", {.args = {"-c", query, NAVO_CTEST, NAVO_BUILD_DIR}, .env = e2e::base_env()});
  ASSERT_EQ(described.exit_code, 0) << described.err;
  // The device wait and the runner executable have all of CTest's time-out but 15 seconds
  // (by default half each); a build for a device workspace names a default pool; where CTest
  // can, it ends a test with SIGTERM first.
  static_assert(NAVO_V410_TEST_RUNNER_TIMEOUT + NAVO_V410_TEST_DEVICE_WAIT + 15 ==
                NAVO_V410_TEST_TIMEOUT);
  const std::string devices = NAVO_V410_TEST_DEVICES;
  const std::string timeouts =
      "{\"ENVIRONMENT\":[\"NAVO_RUNNER_TIMEOUT=" + std::to_string(NAVO_V410_TEST_RUNNER_TIMEOUT) +
      "\",\"NAVO_DEVICE_WAIT=" + std::to_string(NAVO_V410_TEST_DEVICE_WAIT) + "\"" +
      (devices.empty() ? "" : ",\"NAVO_V410_DEFAULT_DEVICES=" + devices + "\"") +
      "],\"LABELS\":[\"v410\"],\"RESOURCE_GROUPS\":[{\"requirements\":[{\".type\":\"v410\","
      "\"slots\":1}]}],\"TIMEOUT\":" +
      std::to_string(NAVO_V410_TEST_TIMEOUT) +
      (NAVO_CTEST_SIGNALS
           ? ",\"TIMEOUT_SIGNAL_GRACE_PERIOD\":15,\"TIMEOUT_SIGNAL_NAME\":\"SIGTERM\""
           : "") +
      ",\"WORKING_DIRECTORY\":\"" NAVO_BUILD_DIR "\"}\n";
  std::string want;
  for (const std::string& name : kScenarios) {
    want += name + " | " + e2e::build_path("hardware_e2e") + " --include-ignored --exact " + name +
            " --test-threads 1 | " + timeouts;
  }
  EXPECT_EQ(described.out, want);

  // The names are the suite's own listing.
  const e2e::ExeResult listed =
      e2e::run_exe(e2e::build_path("hardware_e2e"), {.args = {"--list"}, .env = e2e::base_env()});
  std::string names;
  for (const std::string& name : kScenarios) names += name + ": test\n";
  EXPECT_EQ(listed.out, names + "\n4 tests, 0 benchmarks\n");
}

TEST(CtestDevices, TwoDevicesRunFourScenariosTwoAtATimeNeverSharingOne) {
  Lab lab;
  const e2e::ExeResult run = lab.ctest({"-j", "4"}, 400, device_file({1, 1}));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("100% tests passed, 0 tests failed out of 4"), std::string::npos)
      << run.out;
  const std::vector<Hold> holds = lab.holds();
  ASSERT_EQ(holds.size(), 4u);
  expect_no_device_shared(holds);
  std::map<std::string, int> per_device;
  for (const Hold& hold : holds) ++per_device[hold.device];
  EXPECT_EQ(per_device, (std::map<std::string, int>{{"0", 2}, {"1", 2}}));
  // The first two ran at once, on the two devices.
  const bool overlapped = std::any_of(holds.begin(), holds.end(), [&](const Hold& a) {
    return std::any_of(holds.begin(), holds.end(), [&](const Hold& b) {
      return a.device != b.device && a.start < b.end && b.start < a.end;
    });
  });
  EXPECT_TRUE(overlapped) << "no two scenarios ran at once";
}

TEST(CtestDevices, ADeviceFileThatLetsTwoTestsShareADeviceStillRunsThemOneAtATime) {
  // CTest starts two tests at once on device 0; the suite's lock of the device makes the second
  // wait, so the stand-ins (which refuse a device another runner holds) never see it shared.
  Lab lab;
  const e2e::ExeResult run = lab.ctest({"-j", "4"}, 300, device_file({2}));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("100% tests passed, 0 tests failed out of 4"), std::string::npos)
      << run.out;
  const std::vector<Hold> holds = lab.holds();
  EXPECT_EQ(holds.size(), 4u);
  expect_no_device_shared(holds);
}

TEST(CtestDevices, AHungRunnerEndsAsTheSuitesTimeOutBeforeCtestsWithTheDeviceFree) {
  Lab lab;
  const auto start = std::chrono::steady_clock::now();
  const e2e::ExeResult run = lab.ctest(
      {"-R", "compute", "--output-junit", lab.devices() + "/ctest.xml"}, 600000, device_file({1}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.exit_code, 8) << run.out << run.err;
  EXPECT_LT(took, std::chrono::seconds(25));  // CTest's time-out, which never came
  EXPECT_NE(run.out.find("1 - generated_compute_exchange_graph_runs_end_to_end (Failed)"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Timeout"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(
                "V410 test runner timed out: " + e2e::build_path("target/debug/navo-hardware-e2e") +
                " was still running 2 seconds after its start (NAVO_RUNNER_TIMEOUT=2) "
                "and received SIGTERM; it ended with signal: 15 (SIGTERM)\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 3 "
                         "filtered out; finished in "),
            std::string::npos)
      << run.out;

  // The runner is gone, and with it its hold of the device.
  const std::string lock = lab.devices() + "/device-0.lock";
  std::string holder = e2e::read_text(lock);
  const std::size_t pid_at = holder.find("(pid ");
  ASSERT_NE(pid_at, std::string::npos) << holder;
  const pid_t runner = std::stoi(holder.substr(pid_at + 5));
  EXPECT_EQ(::kill(runner, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  // CTest's own document has the failure too.
  EXPECT_NE(e2e::read_text(lab.devices() + "/ctest.xml").find("failures=\"1\""), std::string::npos);
}

TEST(CtestDevices, WithoutADeviceFileTheScenariosTakeTheDefaultDeviceOneAtATime) {
  // The lab's ctest line without its device file: CTest starts all four at once, and each takes
  // the default pool's device 0 in turn.
  Lab lab;
  const e2e::ExeResult run = lab.ctest({"-L", "v410", "-j", "8"}, 300, "");
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("100% tests passed, 0 tests failed out of 4"), std::string::npos);
  const std::vector<Hold> holds = lab.holds();
  ASSERT_EQ(holds.size(), 4u);
  expect_no_device_shared(holds);
  for (const Hold& hold : holds) EXPECT_EQ(hold.device, "0");
}

TEST(CtestDevices, ABuildOfTheSuiteAloneListsAndRunsItsScenariosWithoutPlaceholders) {
  // A device build of hardware_e2e alone: `ctest -N` names the four scenarios and nothing it
  // cannot find, and a plain ctest runs them (here over the stand-ins) with none failing.
  ScratchDir scratch{"device_build"};
  const std::string build = scratch / "build";
  const e2e::ExeResult configured = e2e::run_exe(
      "/bin/sh", {.args = {"-c",
                           "cmake -S \"$0\" -B \"$1\" -DNAVO_WORKSPACE_ROOT=\"$2\" >/dev/null && "
                           "cmake --build \"$1\" -j2 --target hardware_e2e >/dev/null",
                           NAVO_SOURCE_DIR, build, NAVO_BUILD_DIR},
                  .env = e2e::base_env(),
                  .timeout_seconds = 600});
  ASSERT_EQ(configured.exit_code, 0) << configured.out << configured.err;
  const e2e::ExeResult listed =
      e2e::run_exe(NAVO_CTEST, {.args = {"--test-dir", build, "-N"}, .env = e2e::base_env()});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  std::string want =
      "Internal ctest changing into directory: " + build + "\nTest project " + build + "\n";
  for (std::size_t i = 0; i < kScenarios.size(); ++i) {
    want += "  Test #" + std::to_string(i + 1) + ": " + kScenarios[i] + "\n";
  }
  // The one other test needs no executable of the build.
  want += "  Test #5: BuildInterface.WorkspaceRootMustBeAnAbsolutePath\n\nTotal Tests: 5\n";
  EXPECT_EQ(listed.out, want);

  const e2e::ExeResult run = e2e::run_exe(
      NAVO_CTEST, {.args = {"--test-dir", build, "-j", "4"},
                   .env = e2e::env_with({"NAVO_SIMULATED_V410_DIR=" + (scratch / "devices"),
                                         "NAVO_DEVICE_LOCK_DIR=" + scratch.path(),
                                         "NAVO_SIMULATED_V410_LATENCY_MS=100"}),
                   .timeout_seconds = 120});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("100% tests passed, 0 tests failed out of 5"), std::string::npos)
      << run.out;
  const std::vector<Hold> holds = testing_support::read_holds(scratch / "devices");
  EXPECT_EQ(holds.size(), 4u);
  expect_no_device_shared(holds);
}

}  // namespace
