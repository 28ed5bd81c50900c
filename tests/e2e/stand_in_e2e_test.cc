// The stand-in runner executables (a simulated V410) as the suite launches them, and the suite
// run over them.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_exe.h"
#include "tests/support/scratch_dir.h"

namespace {

// Runs the simulated V410 runner executables as child processes and compares exit status, standard
// output and standard error with exact expected text. Three tests go through run_stand_in, which
// picks a runner by name and describes its scenario only through environment variables. They cover
// accepted scenarios, rejected values, and the lock file that marks a device as held. The last
// test launches the suite executable instead and expects the same summaries from its four cases.
e2e::ExeResult run_stand_in(std::string_view runner, std::vector<std::string> variables) {
  e2e::ExeOptions options;
  options.env = e2e::base_env();
  options.env.insert(options.env.end(), variables.begin(), variables.end());
  // The view is copied into a std::string first because a string literal cannot be joined to a
  // std::string_view with +.
  return e2e::run_exe(e2e::build_path("target/debug/" + std::string(runner)), options);
}

TEST(StandInRunners, RunEachScenarioAndSummariseItOnStandardError) {
  struct Row {
    std::string_view runner;
    std::vector<std::string> variables;
    std::string_view summary;
  };
  // Rows without variables pin the defaults, such as 4096 bytes through 16 tiles.
  // NAVO_HOST_TEST_TILE=7 leaves the plain host summary at 16 tiles, whereas the remote D2H rows
  // name the tile they were given. The values 1, 65536 and 2047 are the ends of the accepted
  // ranges, and NAVO_HOST_TEST_EXCHANGE=0 beside the remote switch is no conflict.
  const Row rows[] = {
      {"navo-hardware-e2e",
       {},
       "navo-hardware-e2e: simulated V410: compute exchange graph ok: 64 tiles, 1024 bytes each\n"},
      {"navo-host-e2e",
       {},
       "navo-host-e2e: simulated V410: host exchange ok: 4096 bytes through 16 tiles\n"},
      {"navo-host-e2e",
       {"NAVO_HOST_TEST_BYTES=1", "NAVO_HOST_TEST_TILE=7"},
       "navo-host-e2e: simulated V410: host exchange ok: 1 bytes through 16 tiles\n"},
      {"navo-host-e2e",
       {"NAVO_HOST_TEST_EXCHANGE=1", "NAVO_HOST_TEST_BYTES=2048"},
       "navo-host-e2e: simulated V410: multi-epoch host exchange ok: 4 epochs of 2048 bytes\n"},
      {"navo-host-e2e",
       {"NAVO_HOST_TEST_REMOTE_D2H=1", "NAVO_HOST_TEST_TILE=1471", "NAVO_HOST_TEST_BYTES=8192"},
       "navo-host-e2e: simulated V410: remote-tile D2H ok: 8192 bytes from tile 1471\n"},
      {"navo-host-e2e",
       {"NAVO_HOST_TEST_REMOTE_D2H=1", "NAVO_HOST_TEST_EXCHANGE=0", "NAVO_HOST_TEST_TILE=2047",
        "NAVO_HOST_TEST_BYTES=65536"},
       "navo-host-e2e: simulated V410: remote-tile D2H ok: 65536 bytes from tile 2047\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.summary);
    const e2e::ExeResult result = run_stand_in(row.runner, row.variables);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, row.summary);
  }
}

TEST(StandInRunners, RejectAMalformedValueWithOneLine) {
  struct Row {
    std::vector<std::string> variables;
    std::string_view message;
  };
  // 0, 65537 and 2048 lie just outside the ranges 1 to 65536 and 0 to 2047. `+8` and ` 3` have a
  // sign or a space that a lenient number parser would let through, and the 23-digit value does
  // not fit in 64 bits. In the last row each value is valid alone and only the pair is refused.
  const Row rows[] = {
      {{"NAVO_HOST_TEST_EXCHANGE=yes"}, "NAVO_HOST_TEST_EXCHANGE is `yes`, should be 0 or 1"},
      {{"NAVO_HOST_TEST_REMOTE_D2H="}, "NAVO_HOST_TEST_REMOTE_D2H is ``, should be 0 or 1"},
      {{"NAVO_HOST_TEST_BYTES=2k"},
       "NAVO_HOST_TEST_BYTES is `2k`, should be a whole number from 1 to 65536"},
      {{"NAVO_HOST_TEST_EXCHANGE=1", "NAVO_HOST_TEST_BYTES=0"},
       "NAVO_HOST_TEST_BYTES is `0`, should be a whole number from 1 to 65536"},
      {{"NAVO_HOST_TEST_EXCHANGE=1", "NAVO_HOST_TEST_BYTES=65537"},
       "NAVO_HOST_TEST_BYTES is `65537`, should be a whole number from 1 to 65536"},
      {{"NAVO_HOST_TEST_BYTES=+8"},
       "NAVO_HOST_TEST_BYTES is `+8`, should be a whole number from 1 to 65536"},
      {{"NAVO_HOST_TEST_BYTES=99999999999999999999999"},
       "NAVO_HOST_TEST_BYTES is `99999999999999999999999`, should be a whole number from 1 to "
       "65536"},
      {{"NAVO_HOST_TEST_REMOTE_D2H=1", "NAVO_HOST_TEST_TILE=2048"},
       "NAVO_HOST_TEST_TILE is `2048`, should be a whole number from 0 to 2047"},
      {{"NAVO_HOST_TEST_REMOTE_D2H=1", "NAVO_HOST_TEST_TILE= 3"},
       "NAVO_HOST_TEST_TILE is ` 3`, should be a whole number from 0 to 2047"},
      {{"NAVO_HOST_TEST_REMOTE_D2H=1", "NAVO_HOST_TEST_EXCHANGE=1"},
       "NAVO_HOST_TEST_REMOTE_D2H and NAVO_HOST_TEST_EXCHANGE are both 1, should select one "
       "scenario"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    const e2e::ExeResult result = run_stand_in("navo-host-e2e", row.variables);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    // The rows leave out the runner's prefix and the newline, so both are added here; the exact
    // comparison also fails if a second line is printed.
    EXPECT_EQ(result.err, "navo-host-e2e: " + std::string(row.message) + "\n");
  }
}

TEST(StandInRunners, HoldTheDeviceCtestAssignedAndRefuseOneHeldByAnotherRunner) {
  const testing_support::ScratchDir devices("stand_in_devices");
  const std::string folder = "NAVO_SIMULATED_V410_DIR=" + devices.path();
  // Device lab_2 is held, as another runner would hold it.
  const std::string held = devices.write_file("device-lab_2.lock", "navo-hardware-e2e (pid 4242)");
  // An flock belongs to the open file, which inherited descriptors share. Close-on-exec keeps this
  // one out of the runners, so the test alone decides how long lab_2 stays held.
  const int fd = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes a failed lock an immediate error rather than a hang, and the assertion stops the
  // test because the busy row means nothing without the lock.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  struct Row {
    std::string assignment;
    int exit_code;
    std::string err;
  };
  // The busy message quotes the text written to the lock file above. `../lab_1` is refused for its
  // slash, and a bare `lab_1` for lacking the id:ID,slots:N form.
  const Row rows[] = {
      {"id:lab_1,slots:1", 0,
       "navo-host-e2e: simulated V410: host exchange ok: 4096 bytes through 16 tiles\n"},
      {"id:lab_2,slots:1", 3,
       "navo-host-e2e: simulated V410 lab_2 is busy: held by navo-hardware-e2e (pid 4242)\n"},
      {"id:../lab_1,slots:1", 2,
       "navo-host-e2e: CTEST_RESOURCE_GROUP_0_V410 is `id:../lab_1,slots:1`, should name a "
       "device of letters, digits, ., _, - and :\n"},
      {"lab_1", 2,
       "navo-host-e2e: CTEST_RESOURCE_GROUP_0_V410 is `lab_1`, should be id:ID,slots:N\n"},
  };
  // The descriptor has to stay open until the loop ends, since closing it would release lab_2 and
  // let the second row succeed.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.assignment);
    const e2e::ExeResult result =
        run_stand_in("navo-host-e2e", {folder, "CTEST_RESOURCE_GROUP_0_V410=" + row.assignment});
    EXPECT_EQ(result.exit_code, row.exit_code);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, row.err);
  }
  ::close(fd);
  // The device that was free was held, named its holder while it ran, and logged the hold.
  const std::string holder = e2e::read_text(devices / "device-lab_1.lock");
  // Only the start is compared because the pid differs on each run.
  EXPECT_TRUE(holder.starts_with("navo-host-e2e (pid ")) << holder;
  const std::string log = e2e::read_text(devices / "holds.log");
  EXPECT_TRUE(log.starts_with("lab_1 ")) << log;
  // One newline for four launches shows that neither the busy device nor the two malformed
  // assignments added a line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST(StandInRunners, PassEveryCaseOfTheSuite) {
  e2e::ExeOptions options;
  // The cases are ignored by default, so they must be asked for. A single thread runs them one
  // after another, which keeps the runners' lines on standard error in a fixed order.
  options.args = {"--include-ignored", "--test-threads", "1"};
  options.env = e2e::base_env();
  const e2e::ExeResult result = e2e::run_exe(e2e::build_path("hardware_e2e_stand_in"), options);
  EXPECT_EQ(result.exit_code, 0);
  // The elapsed time varies between runs, so it is masked as {T} before the comparison.
  EXPECT_EQ(e2e::mask_variable(result.out),
            "\nrunning 4 tests\n"
            "test generated_compute_exchange_graph_runs_end_to_end ... ok\n"
            "test generated_host_exchange_graph_runs_end_to_end ... ok\n"
            "test generated_multi_epoch_host_exchange_runs_end_to_end ... ok\n"
            "test generated_remote_tile_d2h_runs_end_to_end ... ok\n"
            "\ntest result: ok. 4 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in {T}s\n\n");
  EXPECT_EQ(result.err,
            "navo-hardware-e2e: simulated V410: compute exchange graph ok: 64 tiles, 1024 bytes "
            "each\n"
            "navo-host-e2e: simulated V410: host exchange ok: 4096 bytes through 16 tiles\n"
            "navo-host-e2e: simulated V410: multi-epoch host exchange ok: 4 epochs of 2048 bytes\n"
            "navo-host-e2e: simulated V410: remote-tile D2H ok: 8192 bytes from tile 1471\n");
}

}  // namespace
