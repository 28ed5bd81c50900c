// The device pool: runs of the suite over simulated V410s that hold each device exclusively, by
// the kernel's locks in a lock folder, across processes and against CTest. The stand-ins keep
// their own record of every hold (device, runner, start, end) and refuse a device another runner
// holds, apart from the suite's locks, so any sharing shows.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_exe.h"
#include "tests/e2e/started_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/simulated_devices.h"

namespace {

using e2e::Ended;
using testing_support::expect_no_device_shared;
using testing_support::Hold;
using testing_support::ScratchDir;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kAll = {"--include-ignored", "--test-threads", "4"};
const std::string kCompute = "generated_compute_exchange_graph_runs_end_to_end";
const std::string kHost = "generated_host_exchange_graph_runs_end_to_end";

// A machine's worth of simulated devices: the suite's lock folder, the stand-ins' own folder,
// and a scratch folder for each run's output.
class Lab {
 public:
  Lab() { scratch_.write_file("locks/.keep", ""); }

  // The environment of a run over the pool `devices`, each stand-in taking `latency_ms`.
  std::vector<std::string> env(const std::string& devices, int latency_ms,
                               std::vector<std::string> extra = {}) const {
    std::vector<std::string> env =
        e2e::env_with({"NAVO_V410_DEVICES=" + devices, "NAVO_DEVICE_LOCK_DIR=" + locks(),
                       "NAVO_SIMULATED_V410_DIR=" + (scratch_ / "simulated"),
                       "NAVO_SIMULATED_V410_LATENCY_MS=" + std::to_string(latency_ms)});
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  std::string locks() const { return scratch_ / "locks"; }
  std::string lock_file(const std::string& id) const { return locks() + "/v410-" + id + ".lock"; }

  // Starts the stand-in suite with `args` and `env`, its output in a folder of its own.
  pid_t start(const ScratchDir& out, const std::vector<std::string>& args,
              const std::vector<std::string>& env) const {
    return e2e::start_in(out, e2e::build_path("hardware_e2e_stand_in"), args, env);
  }

  std::vector<Hold> holds() const { return testing_support::read_holds(scratch_ / "simulated"); }

  // Starts a run of the host exchange test that holds device 0 until it is killed (its stand-in
  // takes ten minutes), once it holds it; its output goes to `out`.
  pid_t start_holder(const ScratchDir& out) const {
    const pid_t holder = start(out, {"--include-ignored", "--exact", kHost}, env("0", 600000));
    EXPECT_TRUE(wait_until_held("0"));
    return holder;
  }

  // Waits until the suite's lock of device `id` is held by someone.
  bool wait_until_held(const std::string& id) const {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      if (is_held(id)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits until a waiter has its place in the machine's queue (its ticket shows), ten seconds at
  // most.
  void wait_until_queued() const {
    const std::string queue = locks() + "/v410-queue";
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline &&
           (!std::filesystem::exists(queue) || std::filesystem::is_empty(queue))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool is_held(const std::string& id) const {
    const int fd = ::open(lock_file(id).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
  }

 private:
  ScratchDir scratch_{"device_pool"};
};

// The most holds under way at one moment.
std::size_t most_at_once(const std::vector<Hold>& holds) {
  std::size_t most = 0;
  for (const Hold& hold : holds) {
    const auto at_start =
        static_cast<std::size_t>(std::count_if(holds.begin(), holds.end(), [&](const Hold& other) {
          return other.start <= hold.start && hold.start < other.end;
        }));
    most = std::max(most, at_start);
  }
  return most;
}

std::string text_of(const ScratchDir& dir, const char* name) { return e2e::read_text(dir / name); }

TEST(DevicePool, TwoRunsOnFourThreadsShareTwoDevicesWithoutEverSharingOne) {
  const Lab lab;
  const ScratchDir first("pool_first"), second("pool_second");
  const pid_t a = lab.start(first, kAll, lab.env("0,1", 300));
  const pid_t b = lab.start(second, kAll, lab.env("0,1", 300));
  const Ended ended_a = e2e::wait_until_ended(a, std::chrono::seconds(60));
  const Ended ended_b = e2e::wait_until_ended(b, std::chrono::seconds(60));
  EXPECT_EQ(ended_a.exit_code, 0) << text_of(first, "out") << text_of(first, "err");
  EXPECT_EQ(ended_b.exit_code, 0) << text_of(second, "out") << text_of(second, "err");
  const std::vector<Hold> holds = lab.holds();
  ASSERT_EQ(holds.size(), 8u);
  expect_no_device_shared(holds);
  EXPECT_EQ(most_at_once(holds), 2u);  // both devices at once, never a third runner
  for (const Hold& hold : holds) EXPECT_TRUE(hold.device == "0" || hold.device == "1");
}

TEST(DevicePool, AHolderKilledOutrightFreesItsDeviceForTheWaitingRun) {
  const Lab lab;
  const ScratchDir first("pool_killed"), second("pool_waiting");
  const pid_t holder = lab.start_holder(first);
  ASSERT_TRUE(lab.is_held("0"));
  const pid_t waiting =
      lab.start(second, {"--include-ignored", "--exact", kCompute}, lab.env("0", 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  EXPECT_EQ(e2e::wait_until_ended(holder, std::chrono::seconds(10)).signal, SIGKILL);
  // Its runner received SIGTERM as the suite died, and the device was free once it had ended.
  const Ended ended = e2e::wait_until_ended(waiting, std::chrono::seconds(20));
  EXPECT_EQ(ended.exit_code, 0) << text_of(second, "out") << text_of(second, "err");
  const std::vector<Hold> holds = lab.holds();
  ASSERT_EQ(holds.size(), 1u);  // the killed runner logged nothing: SIGTERM ended it
  EXPECT_EQ(holds[0].program, "navo-hardware-e2e");
}

TEST(DevicePool, ARunnerThatOutlivesAKilledSuiteKeepsTheDeviceLockedUntilItEnds) {
  // The runner ignores SIGTERM, so it lives on when the suite is killed outright; it inherited
  // the lock, and the device stays locked until the runner has ended.
  const Lab lab;
  const ScratchDir out("pool_outlived");
  std::vector<std::string> env = lab.env(
      "0", 0,
      {"FAKE_RUNNER_IGNORE=15", "FAKE_RUNNER_SLEEP_MS=2000", "FAKE_RUNNER_PROC=" + out.path()});
  const pid_t suite = e2e::start_in(out, e2e::build_path("hardware_e2e_fake"),
                                    {"--include-ignored", "--exact", kCompute}, env);
  const std::vector<std::string> records = e2e::wait_for_records(out, {"COMPUTE"});
  const pid_t runner = std::stoi(e2e::field(records[0], "pid"));
  ASSERT_TRUE(lab.is_held("0"));
  ASSERT_EQ(::kill(suite, SIGKILL), 0);
  e2e::wait_until_ended(suite, std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(::kill(runner, 0), 0) << "the runner ended with the suite";
  EXPECT_TRUE(lab.is_held("0")) << "the lock ended while the runner still ran";
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (::kill(runner, 0) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(lab.is_held("0"));
}

TEST(DevicePool, ABoundedWaitFailsTheTestNamingTheDeviceAndItsHolder) {
  const Lab lab;
  const ScratchDir first("pool_holder"), second("pool_bounded");
  const pid_t holder = lab.start_holder(first);
  ASSERT_TRUE(lab.is_held("0"));
  const auto result = e2e::run_exe(e2e::build_path("hardware_e2e_stand_in"),
                                   {.args = {"--include-ignored", "--exact", kCompute},
                                    .env = lab.env("0", 0, {"NAVO_DEVICE_WAIT=1"})});
  ::kill(holder, SIGTERM);
  e2e::wait_until_ended(holder, std::chrono::seconds(20));
  EXPECT_EQ(result.exit_code, 101);
  const std::regex want(
      "\nrunning 1 test\ntest " + kCompute + " \\.\\.\\. FAILED\n\nfailures:\n\n---- " + kCompute +
      " stdout ----\n\nthread '" + kCompute +
      "' \\(\\{TID\\}\\) panicked at crates/navo-runtime/tests/hardware_e2e:8:10:\n"
      "launch single-threaded V410 test runner: no V410 was free within 1 second "
      "\\(NAVO_DEVICE_WAIT=1\\): V410 0 is held by pid " +
      std::to_string(holder) + ", test " + kHost +
      ", since 20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\n" + e2e::kBacktraceNote +
      "\n\nfailures:\n    " + kCompute +
      "\n\ntest result: FAILED\\. 0 passed; 1 failed; 0 ignored; 0 measured; 3 filtered out; "
      "finished in \\{T\\}s\n\n");
  EXPECT_TRUE(std::regex_match(e2e::mask_variable(result.out), want)) << result.out;
  EXPECT_EQ(result.err, "");
}

TEST(DevicePool, AHoldersRecordReachesTheReportAsPrintableTextOnly) {
  // Anyone may write in a shared lock folder; this holder wrote a terminal escape and a line
  // feed into its record, and holds the lock itself.
  const Lab lab;
  const std::string lock = lab.lock_file("0");
  std::ofstream(lock) << "pid 1, test \x1b]0;owned\x07x\ny\n";
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const auto result = e2e::run_exe(e2e::build_path("hardware_e2e_stand_in"),
                                   {.args = {"--include-ignored", "--exact", kCompute},
                                    .env = lab.env("0", 0, {"NAVO_DEVICE_WAIT=0"})});
  ::close(fd);
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_NE(result.out.find("launch single-threaded V410 test runner: no V410 was free within 0 "
                            "seconds (NAVO_DEVICE_WAIT=0): V410 0 is held by pid 1, test "
                            "?]0;owned?x?y\n"),
            std::string::npos)
      << result.out;
}

// A holder that has not written its record yet reads as one that took the device a moment ago
// while its empty lock file is new, and as one that never named itself after that.
TEST(DevicePool, AnEmptyRecordReadsAsAHolderOfAMomentAgoOnlyWhileItIsNew) {
  struct Row {
    const char* what;
    std::time_t age;
    std::string holder;
  };
  const Row rows[] = {{"just made", 0, "a holder that took it a moment ago"},
                      {"an hour old", 3600, "a holder that has not named itself"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Lab lab;
    const std::string lock = lab.lock_file("0");
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const std::time_t then = std::time(nullptr) - row.age;
    const timespec times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(::futimens(fd, times), 0);
    const auto result = e2e::run_exe(e2e::build_path("hardware_e2e_stand_in"),
                                     {.args = {"--include-ignored", "--exact", kCompute},
                                      .env = lab.env("0", 0, {"NAVO_DEVICE_WAIT=0"})});
    ::close(fd);
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_NE(result.out.find("(NAVO_DEVICE_WAIT=0): V410 0 is held by " + row.holder + "\n"),
              std::string::npos)
        << result.out;
  }
}

TEST(DevicePool, ACancellationEndsAWaitingTestAtOnceWithACompleteReport) {
  const Lab lab;
  const ScratchDir first("pool_holder"), second("pool_cancelled");
  const pid_t holder = lab.start_holder(first);
  ASSERT_TRUE(lab.is_held("0"));
  const std::string junit = second / "junit.xml";
  const pid_t waiting = lab.start(second, {"--include-ignored", "--exact", kCompute},
                                  lab.env("0", 0, {"NAVO_REPORT_JUNIT=" + junit}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(waiting, SIGTERM), 0);
  const Ended ended = e2e::wait_until_ended(waiting, std::chrono::seconds(20));
  const auto took = Clock::now() - signalled;
  ::kill(holder, SIGTERM);
  e2e::wait_until_ended(holder, std::chrono::seconds(20));
  EXPECT_EQ(ended.signal, SIGTERM);
  EXPECT_LT(took, std::chrono::seconds(2));
  const std::string out = e2e::mask_variable(text_of(second, "out"));
  EXPECT_NE(out.find("test " + kCompute + " ... FAILED\n"), std::string::npos) << out;
  EXPECT_NE(out.find("s, while the test waited for a free V410 (0)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 3 "
                     "filtered out; finished in {T}s\n\n"),
            std::string::npos)
      << out;
  EXPECT_NE(e2e::read_text(junit).find("</testsuites>\n"), std::string::npos);
  EXPECT_TRUE(lab.holds().empty());  // the waiting test never started its runner
}

TEST(DevicePool, ACtestRunBesideAPlainRunNeverSharesADevice) {
  const Lab lab;
  const ScratchDir plain("pool_plain"), tests("pool_ctest");
  tests.write_file("CTestTestfile.cmake",
                   "include(\"" + e2e::build_path("ctest-lab/CTestTestfile.cmake") + "\")\n");
  const std::string devices_file = tests.write_file(
      "lab.json",
      "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"v410\": [{\"id\": \"0\", "
      "\"slots\": 1}]}]}\n");
  const pid_t run =
      lab.start(plain, {"--include-ignored", "--test-threads", "2"}, lab.env("0", 300));
  ASSERT_TRUE(lab.wait_until_held("0"));
  std::vector<std::string> env = lab.env("0", 300);
  env.erase(std::remove_if(
                env.begin(), env.end(),
                [](const std::string& entry) { return entry.starts_with("NAVO_V410_DEVICES="); }),
            env.end());
  const auto ctest = e2e::run_exe(
      NAVO_CTEST, {.args = {"--test-dir", tests.path(), "-j", "4", "--resource-spec-file",
                            devices_file, "--output-on-failure"},
                   .env = env});
  const Ended ended = e2e::wait_until_ended(run, std::chrono::seconds(60));
  EXPECT_EQ(ctest.exit_code, 0) << ctest.out << ctest.err;
  EXPECT_EQ(ended.exit_code, 0) << text_of(plain, "out") << text_of(plain, "err");
  const std::vector<Hold> holds = lab.holds();
  EXPECT_EQ(holds.size(), 8u);
  expect_no_device_shared(holds);
}

TEST(DevicePool, BadSettingsStopTheRunBeforeAnythingRuns) {
  const Lab lab;
  const ScratchDir scratch("pool_settings");
  const std::string file = scratch.write_file("a_file", "");
  struct Row {
    std::vector<std::string> env;
    std::string message;
  };
  const Row rows[] = {
      {{"NAVO_V410_DEVICES="},
       "NAVO_V410_DEVICES is ``, should be a comma-separated list of device ids of letters, "
       "digits, \".\", \"_\", \"-\" and \":\" (not \".\" or \"..\")."},
      {{"NAVO_V410_DEVICES=0,,1"},
       "NAVO_V410_DEVICES is `0,,1`, should be a comma-separated list of device ids of letters, "
       "digits, \".\", \"_\", \"-\" and \":\" (not \".\" or \"..\")."},
      {{"NAVO_V410_DEVICES=0,1,0"}, "NAVO_V410_DEVICES is `0,1,0`, names device `0` twice."},
      {{"NAVO_V410_DEVICES=../etc"},
       "NAVO_V410_DEVICES is `../etc`, should be a comma-separated list of device ids of "
       "letters, digits, \".\", \"_\", \"-\" and \":\" (not \".\" or \"..\")."},
      {{"NAVO_V410_DEVICES=0", "NAVO_DEVICE_LOCK_DIR=" + (scratch / "missing")},
       "the device lock folder `" + (scratch / "missing") +
           "` (NAVO_DEVICE_LOCK_DIR) cannot hold the devices' locks: Os { code: 2, kind: "
           "NotFound, message: \"No such file or directory\" }"},
      {{"NAVO_V410_DEVICES=0", "NAVO_DEVICE_LOCK_DIR=" + file},
       "the device lock folder `" + file +
           "` (NAVO_DEVICE_LOCK_DIR) cannot hold the devices' locks: Os { code: 20, kind: "
           "NotADirectory, message: \"Not a directory\" }"},
      {{"NAVO_V410_DEVICES=0", "NAVO_DEVICE_LOCK_DIR="},
       "NAVO_DEVICE_LOCK_DIR is ``, should name a folder."},
      {{"NAVO_V410_DEVICES=0,1", "CTEST_RESOURCE_GROUP_0_V410=id:2,slots:1"},
       "CTEST_RESOURCE_GROUP_0_V410 is `id:2,slots:1`, a device that NAVO_V410_DEVICES (`0,1`) "
       "does not list."},
      {{"CTEST_RESOURCE_GROUP_0_V410=2"},
       "CTEST_RESOURCE_GROUP_0_V410 is `2`, should be id:ID,slots:N with ids of letters, "
       "digits, \".\", \"_\", \"-\" and \":\" (not \".\" or \"..\")."},
      {{"NAVO_DEVICE_WAIT=1.5"}, "NAVO_DEVICE_WAIT is `1.5`, should be a whole number of seconds."},
      // A lock file's name holds 255 bytes, "v410-" and ".lock" among them.
      {{"NAVO_V410_DEVICES=0," + std::string(246, 'a')},
       "NAVO_V410_DEVICES is `0," + std::string(246, 'a') +
           "`, names a device id of 246 bytes, longer than the 245 its lock file's name leaves "
           "for it."},
      {{"CTEST_RESOURCE_GROUP_0_V410=id:" + std::string(246, 'b') + ",slots:1"},
       "CTEST_RESOURCE_GROUP_0_V410 is `id:" + std::string(246, 'b') +
           ",slots:1`, names a device id of 246 bytes, longer than the 245 its lock file's name "
           "leaves for it."},
      {{"SLURM_JOB_GPUS=0,0"}, "SLURM_JOB_GPUS is `0,0`, names device `0` twice."},
      {{"TEST_TIMEOUT=soon"},
       "TEST_TIMEOUT is `soon`, should be a positive whole number of seconds."},
      // A folder that passes the access check but takes no file.
      {{"NAVO_V410_DEVICES=0", "NAVO_DEVICE_LOCK_DIR=/proc"},
       "the device lock folder `/proc` (NAVO_DEVICE_LOCK_DIR) cannot hold the devices' locks: "
       "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    // The row's lock folder, if any, comes first and wins.
    std::vector<std::string> env = e2e::env_with(row.env);
    env.push_back("NAVO_DEVICE_LOCK_DIR=" + lab.locks());
    const auto result = e2e::run_exe(e2e::build_path("hardware_e2e_stand_in"),
                                     {.args = {"--include-ignored"}, .env = env});
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(result.out, "");
    // The main thread's failure, at the line of the run loop that read the setting.
    const std::string err =
        std::regex_replace(e2e::mask_variable(result.err),
                           std::regex("execution\\.cc:[0-9]+:[0-9]+"), "execution.cc:{L}");
    EXPECT_EQ(err, "\nthread 'main' ({TID}) panicked at test_runner/run/execution.cc:{L}:\n" +
                       row.message + "\n" + e2e::kBacktraceNote);
  }
}

// What is put at a lock path while the device is held (here a FIFO in place of the file) never
// hangs a waiting test's look at the holder: the test that waits fails at its bound, naming the
// device, and the holder's test passes.
TEST(DevicePool, AFifoAtALockPathHangsNeitherAWaitNorTheRelease) {
  const Lab lab;
  const ScratchDir out("pool_fifo");
  const pid_t run = lab.start(out, {"--include-ignored", "--test-threads", "2", "host_exchange"},
                              lab.env("0", 2000, {"NAVO_DEVICE_WAIT=1"}));
  ASSERT_TRUE(lab.wait_until_held("0"));
  ASSERT_EQ(::unlink(lab.lock_file("0").c_str()), 0);
  ASSERT_EQ(::mkfifo(lab.lock_file("0").c_str(), 0666), 0);
  const Ended ended = e2e::wait_until_ended(run, std::chrono::seconds(20));
  const std::string report = e2e::read_text(out / "out");
  EXPECT_EQ(ended.exit_code, 101) << report;
  EXPECT_NE(report.find("no V410 was free within 1 second (NAVO_DEVICE_WAIT=1): V410 0 is held "
                        "by a holder that has not named itself"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("1 passed; 1 failed;"), std::string::npos) << report;
}

// Where no pool is named, the devices Slurm gave the job step (else the job) are the pool, and
// the default pool (as the device build's CTest tests set it) comes last.
TEST(DevicePool, SlurmsDevicesAndTheDefaultPoolFillInForAnUnsetPool) {
  struct Row {
    std::vector<std::string> env;
    std::string device;
  };
  const Row rows[] = {
      {{"SLURM_STEP_GPUS=3", "SLURM_JOB_GPUS=1,3", "NAVO_V410_DEFAULT_DEVICES=0"}, "3"},
      {{"SLURM_JOB_GPUS=1", "NAVO_V410_DEFAULT_DEVICES=0"}, "1"},
      {{"NAVO_V410_DEFAULT_DEVICES=4"}, "4"},
      {{"NAVO_V410_DEVICES=2", "SLURM_STEP_GPUS=3"}, "2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.device);
    const ScratchDir dir("pool_sources");
    dir.write_file("locks/.keep", "");
    std::vector<std::string> env = row.env;
    env.push_back("NAVO_DEVICE_LOCK_DIR=" + (dir / "locks"));
    env.push_back("NAVO_SIMULATED_V410_DIR=" + (dir / "simulated"));
    const e2e::ExeResult result =
        e2e::run_exe(e2e::build_path("hardware_e2e_stand_in"),
                     {.args = {"--include-ignored", "--exact", kHost}, .env = e2e::env_with(env)});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    const std::vector<Hold> holds = testing_support::read_holds(dir / "simulated");
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_EQ(holds[0].device, row.device);
  }
}

// Without a pool no test holds a device, and a NAVO_V410_DEVICE left in the caller's environment
// does not reach the runners, which would open that device without any lock.
TEST(DevicePool, ARunnerNeverGetsADeviceThisRunDidNotGiveIt) {
  const ScratchDir dir("pool_no_device");
  const e2e::ExeResult result = e2e::run_exe(
      e2e::build_path("hardware_e2e_fake"),
      {.args = {"--include-ignored", "--exact", kHost},
       .env = e2e::env_with({"NAVO_V410_DEVICE=7", "FAKE_RUNNER_RECORD=" + dir.path()})});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::string record = e2e::read_text(dir / "HOST.txt");
  EXPECT_EQ(record.find("NAVO_V410_DEVICE"), std::string::npos) << record;
}

// Tests are served in the order they began to wait, across processes: a run that waits beside a
// loop of one-test processes (each started the moment the one before it ended, as CTest does)
// gets the device once the test holding it when it came is over, not after every process that
// started later; its one-second bound holds although the device changes hands all the time.
TEST(DeviceQueue, AWaiterBesideALoopOfOneTestProcessesIsServedInTurn) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Lab lab;
    std::atomic<bool> looping{true};
    std::atomic<std::int64_t> waiter_launched{0};
    std::thread loop([&] {
      // Each process starts the moment the one before it has ended.
      for (int i = 0; i < 60 && looping.load(); ++i) {
        (void)e2e::run_exe(
            e2e::build_path("hardware_e2e_stand_in"),
            {.args = {"--include-ignored", "--exact", kHost}, .env = lab.env("0", 40)});
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const ScratchDir out("queue_waiter");
    waiter_launched.store(Clock::now().time_since_epoch().count());
    const pid_t waiter = lab.start(out, {"--include-ignored", "--exact", kCompute},
                                   lab.env("0", 40, {"NAVO_DEVICE_WAIT=1"}));
    const Ended ended = e2e::wait_until_ended(waiter, std::chrono::seconds(30));
    looping.store(false);
    loop.join();
    EXPECT_EQ(ended.exit_code, 0) << e2e::read_text(out / "out");
    const std::vector<Hold> holds = lab.holds();
    expect_no_device_shared(holds);
    std::int64_t served = 0;
    for (const Hold& hold : holds) {
      if (hold.program.ends_with("navo-hardware-e2e")) served = hold.start;
    }
    ASSERT_GT(served, 0);
    // Holds of the loop that began after the waiter came and before it was served: at most the
    // one whose process was starting when the waiter came.
    int overtaken = 0;
    for (const Hold& hold : holds) {
      if (hold.start > waiter_launched.load() && hold.start < served) ++overtaken;
    }
    EXPECT_LE(overtaken, 1);
  }
}

// A one-test job that comes just after a long job started on the same device is served after
// the long job's current test, not after all of them: the long job's next test finds it waiting
// and lets it go first.
TEST(DeviceQueue, AOneTestJobBesideALongJobWaitsOnlyForItsCurrentTest) {
  const Lab lab;
  const ScratchDir long_out("queue_long");
  const pid_t long_job =
      lab.start(long_out, {"--include-ignored", "--test-threads", "1"}, lab.env("0", 400));
  ASSERT_TRUE(lab.wait_until_held("0"));
  const ScratchDir short_out("queue_short");
  const pid_t short_job = lab.start(short_out, {"--include-ignored", "--exact", kCompute},
                                    lab.env("0", 0, {"NAVO_DEVICE_WAIT=1"}));
  const Ended short_ended = e2e::wait_until_ended(short_job, std::chrono::seconds(30));
  EXPECT_EQ(short_ended.exit_code, 0) << e2e::read_text(short_out / "out");
  EXPECT_EQ(e2e::wait_until_ended(long_job, std::chrono::seconds(30)).exit_code, 0);
  expect_no_device_shared(lab.holds());
}

// A lock file removed, renamed or replaced while its device is held (a cleanup job, `rm
// /run/lock/*`) lets no second run take the device while the holder's runner runs: the second
// waits, and both pass without sharing the device.
TEST(DeviceQueue, ALockFileRemovedRenamedOrReplacedWhileHeldMakesNoSecondHolder) {
  struct Row {
    const char* what;
    void (*act)(const std::string& path);
  };
  const Row rows[] = {
      {"removed", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
      {"renamed",
       [](const std::string& path) {
         ASSERT_EQ(::rename(path.c_str(), (path + ".old").c_str()), 0);
       }},
      {"replaced",
       [](const std::string& path) {
         const std::string fresh = path + ".new";
         std::ofstream(fresh) << "";
         ASSERT_EQ(::rename(fresh.c_str(), path.c_str()), 0);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Lab lab;
    const ScratchDir first_out("claim_first");
    const pid_t first =
        lab.start(first_out, {"--include-ignored", "--exact", kHost}, lab.env("0", 1000));
    ASSERT_TRUE(lab.wait_until_held("0"));
    row.act(lab.lock_file("0"));
    const ScratchDir second_out("claim_second");
    const pid_t second = lab.start(second_out, {"--include-ignored", "--exact", kCompute},
                                   lab.env("0", 0, {"NAVO_DEVICE_WAIT=10"}));
    EXPECT_EQ(e2e::wait_until_ended(first, std::chrono::seconds(30)).exit_code, 0)
        << e2e::read_text(first_out / "out");
    EXPECT_EQ(e2e::wait_until_ended(second, std::chrono::seconds(30)).exit_code, 0)
        << e2e::read_text(second_out / "out");
    const std::vector<Hold> holds = lab.holds();
    EXPECT_EQ(holds.size(), 2U);
    expect_no_device_shared(holds);
  }
}

// A waiter that dies in the queue (SIGKILL) or whose job is stopped (Ctrl-Z, SIGSTOP) holds up
// nobody: the waiter behind it is served when the device is let go, within its bound. A dead
// one's place goes at once (the kernel frees its lock); a stopped one is served once it runs
// again.
TEST(DeviceQueue, AWaiterKilledOrStoppedInTheQueueHoldsUpNobody) {
  for (const int signal : {SIGKILL, SIGSTOP}) {
    SCOPED_TRACE(signal == SIGKILL ? "killed" : "stopped");
    const Lab lab;
    const ScratchDir holder_out("queue_holder");
    const pid_t holder =
        lab.start(holder_out, {"--include-ignored", "--exact", kHost}, lab.env("0", 600));
    ASSERT_TRUE(lab.wait_until_held("0"));
    const ScratchDir waiter_out("queue_waiter");
    const pid_t waiter =
        lab.start(waiter_out, {"--include-ignored", "--exact", kCompute}, lab.env("0", 0));
    lab.wait_until_queued();
    ASSERT_EQ(::kill(waiter, signal), 0);
    if (signal == SIGKILL) (void)e2e::wait_until_ended(waiter, std::chrono::seconds(10));
    const ScratchDir behind_out("queue_behind");
    const pid_t behind = lab.start(behind_out, {"--include-ignored", "--exact", kCompute},
                                   lab.env("0", 0, {"NAVO_DEVICE_WAIT=5"}));
    EXPECT_EQ(e2e::wait_until_ended(holder, std::chrono::seconds(30)).exit_code, 0);
    const Ended behind_ended = e2e::wait_until_ended(behind, std::chrono::seconds(30));
    EXPECT_EQ(behind_ended.exit_code, 0) << e2e::read_text(behind_out / "out");
    if (signal == SIGSTOP) {
      ASSERT_EQ(::kill(waiter, SIGCONT), 0);
      EXPECT_EQ(e2e::wait_until_ended(waiter, std::chrono::seconds(30)).exit_code, 0)
          << e2e::read_text(waiter_out / "out");
    }
    expect_no_device_shared(lab.holds());
  }
}

}  // namespace
