// The test executable at the edges of its process: started from a parent with odd signal state,
// and writing its help to a full device. Runner executables are the fake runner, which records
// its pid and its signal state (FAKE_RUNNER_PROC) before it sleeps. Cancellation has a file of
// its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_exe.h"
#include "tests/e2e/started_process.h"
#include "tests/support/piped_child.h"
#include "tests/support/scratch_dir.h"

namespace {

using e2e::base_env;
using e2e::build_path;
using e2e::Ended;
using e2e::field;
using e2e::kAllFourAtOnce;
using e2e::kCaseKeys;
using e2e::runner_env;
using e2e::start_in;
using e2e::wait_for_records;
using e2e::wait_until_ended;
using testing_support::ScratchDir;

TEST(ProcessEdges, HostileParentSignalStateNeitherFailsTestsNorReachesRunners) {
  // SIGCHLD ignored makes the system reap children on its own; blocked signals and ignored
  // SIGCHLD would pass on to the runners. SIGHUP ignored (as under nohup) must stay ignored.
  const ScratchDir dir("hostile_parent");
  const pid_t pid =
      start_in(dir, build_path("hardware_e2e_fake"), kAllFourAtOnce, runner_env(dir, 0),
               {.ignored = {SIGCHLD, SIGHUP}, .blocked = {SIGPIPE, SIGINT, SIGTERM}});
  const Ended ended = wait_until_ended(pid, std::chrono::seconds(60));
  const std::string out = e2e::read_text(dir / "out");
  EXPECT_EQ(ended.exit_code, 0) << out << e2e::read_text(dir / "err");
  EXPECT_NE(out.find("test result: ok. 4 passed; 0 failed;"), std::string::npos) << out;
  const std::vector<std::string> records = wait_for_records(dir);
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(kCaseKeys[i]);
    EXPECT_EQ(field(records[i], "SigBlk"), "0000000000000000") << records[i];
    EXPECT_EQ(field(records[i], "SigIgn"), "0000000000000001") << records[i];  // SIGHUP alone
  }
}

TEST(Help, FailedWriteIsAnErrorWithStatus101) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const auto result = e2e::run_exe(
      build_path("hardware_e2e_stand_in"),
      {.args = {"--help"}, .env = base_env(), .stdin_data = std::nullopt, .stdout_fd = full});
  ::close(full);
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(result.err,
            "error: io error when writing the help text: Os { code: 28, kind: StorageFull, "
            "message: \"No space left on device\" }\n");
}

}  // namespace
