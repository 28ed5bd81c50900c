// The test executable as a job of a real job-control shell on a real pseudo-terminal (bash -i
// reading what the test types), and under the signals CI wrappers deliver: Ctrl-C verdicts,
// Ctrl-Z with bg and fg, a background start brought to the foreground with a runner that reads
// the terminal, stopped time and the runner time limit, a second signal while megabytes of
// report are written, and what a runner leaves running once it has ended. Runner executables are
// the fake runner (FAKE_RUNNER_PROC records each one's pid and process group).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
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

using e2e::build_path;
using e2e::field;
using testing_support::ScratchDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kHost = "generated_host_exchange_graph_runs_end_to_end";

// Waits until `done()` holds, for `limit` at most; whether it does.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The state letter of /proc/PID/stat ('R', 'S', 'T' for stopped, ...), or 0 when it is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// An interactive bash on a pseudo-terminal of its own, its controlling terminal: it puts each
// command line in a process group of its own and moves it between foreground and background as
// a terminal user's shell does. What the test types goes to the terminal; its output is read all
// the time, so that nothing waits for it.
class JobShell {
 public:
  explicit JobShell(const ScratchDir& dir) {
    int slave = -1;
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 1000;
    if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    const testing_support::ExecArgs exec_args(
        "/bin/bash", {"--norc", "--noprofile", "--noediting", "-i"},
        {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "TERM=dumb", "PS1=$ ", "HISTFILE=/dev/null",
         // Before each prompt the status of the command line that ended ("status:N"), which the
         // shell gives also for a job that Ctrl-C ended (a list after it would be dropped).
         "PROMPT_COMMAND=echo status:$?"});
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(slave, fd);
      if (slave > 2) ::close(slave);
      ::execve(exec_args.argv()[0], exec_args.argv(), exec_args.envp());
      ::_exit(127);
    }
    ::close(slave);
    reader_ = std::thread([this] {
      char buffer[4096];
      while (!stop_.load()) {
        pollfd readable{master_, POLLIN, 0};
        if (::poll(&readable, 1, 50) <= 0) continue;
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return;
        const std::lock_guard lock(mutex_);
        output_.append(buffer, static_cast<std::size_t>(n));
      }
    });
    EXPECT_TRUE(eventually([this] { return output().find("$ ") != std::string::npos; }))
        << "no prompt: " << output();
  }

  ~JobShell() {
    if (pid_ > 0) type("exit\n");
    if (pid_ > 0 && !eventually([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    stop_.store(true);
    reader_.join();
    ::close(master_);
  }

  // The terminal goes away as when its window closes: the shell receives SIGHUP, passes it to
  // its jobs and ends.
  void hang_up() {
    ::kill(pid_, SIGHUP);
    EXPECT_TRUE(eventually([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10s));
    pid_ = -1;
  }

  void type(std::string_view text) {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The status the shell printed after position `from` of its output ("status:N"); -1 when none
  // came within `limit`.
  int wait_for_status(std::size_t from, std::chrono::milliseconds limit = 60s) {
    std::size_t at = std::string::npos;
    const auto found = [&] {
      const std::string text = output();
      for (at = text.find("status:", from); at != std::string::npos;
           at = text.find("status:", at + 1)) {
        if (at + 7 < text.size() && text[at + 7] >= '0' && text[at + 7] <= '9') return true;
      }
      return false;
    };
    if (!eventually(found, limit)) {
      ADD_FAILURE() << "no status: " << output();
      return -1;
    }
    return std::atoi(output().c_str() + at + 7);
  }

  // The process group in the foreground of the terminal.
  pid_t foreground() const { return ::tcgetpgrp(master_); }

  std::string output() const {
    const std::lock_guard lock(mutex_);
    return output_;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string output_;
};

// A script that runs the fake suite with exactly `env` (and FAKE_RUNNER_PROC=dir), its standard
// output and error in dir/out and dir/err; the command line the shell is given.
std::string suite_command(const ScratchDir& dir, const std::vector<std::string>& args,
                          std::vector<std::string> env, std::string_view stdin_from = "") {
  env.push_back("FAKE_RUNNER_PROC=" + dir.path());
  std::string script = "exec env -i";
  for (const std::string& entry : env) script += " '" + entry + "'";
  script += " " + build_path("hardware_e2e_fake");
  for (const std::string& arg : args) script += " '" + arg + "'";
  script += "\n";
  const std::string path = dir.write_file("run.sh", script);
  std::string command = "sh " + path + " >" + (dir / "out") + " 2>" + (dir / "err");
  if (!stdin_from.empty()) command += " <" + std::string(stdin_from);
  return command;
}

// Pids of the runner executables of `keys`, once each has recorded itself.
std::vector<pid_t> runner_pids(const ScratchDir& dir, const std::vector<std::string>& keys) {
  std::vector<pid_t> pids;
  for (const std::string& record : e2e::wait_for_records(dir, keys)) {
    pids.push_back(std::atoi(field(record, "pid").c_str()));
  }
  return pids;
}

const std::vector<std::string> kKeys = {"COMPUTE", "HOST", "MULTI_EPOCH", "REMOTE_D2H"};

// Ctrl-C in the foreground reaches the runners (they share the job's group) as it reaches the
// test executable; whichever acts first, every running test is reported cancelled by SIGINT,
// also while other processes load the machine. In the odd rounds the signal comes from one of the
// runners, sent to the whole group, so that this runner has surely ended by it first.
TEST(JobControl, CtrlCInTheForegroundCancelsEveryRunningTestEveryTime) {
  const ScratchDir home("job_ctrl_c");
  JobShell shell(home);
  std::atomic<bool> loading{true};
  std::vector<std::thread> load;
  // Two busy threads: enough to delay the test executable now and then, without starving the
  // tests that run beside this one.
  for (int i = 0; i < 2; ++i) {
    load.emplace_back([&loading] {
      while (loading.load()) {
      }
    });
  }
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const ScratchDir dir("job_ctrl_c_round");
    const std::size_t from = shell.output().size();
    const bool from_a_runner = round % 2 == 1;
    std::vector<std::string> env = {"FAKE_RUNNER_SLEEP_MS=600000"};
    if (from_a_runner) {
      env.insert(env.end(), {"FAKE_RUNNER_SLEEP_MS_HOST=300", "FAKE_RUNNER_GROUP_SIGNAL_HOST=2"});
    }
    shell.type(suite_command(dir, {"--include-ignored", "--test-threads", "4"}, env) + "\n");
    (void)runner_pids(dir, kKeys);
    if (!from_a_runner) shell.type("\x03");
    EXPECT_EQ(shell.wait_for_status(from), 128 + SIGINT);
    const std::string out = e2e::read_text(dir / "out");
    EXPECT_EQ(e2e::count_of(out, "note: cancelled by SIGINT after"), 4U) << out;
    EXPECT_EQ(out.find("failed with signal"), std::string::npos) << out;
    EXPECT_NE(out.find("test result: FAILED. 0 passed; 4 failed;"), std::string::npos) << out;
  }
  loading.store(false);
  for (std::thread& thread : load) thread.join();
}

// The same, made certain: the group's SIGINT reaches the test executable while it is stopped,
// so that every runner has surely ended by it before the handler can look (as on a loaded
// machine where the terminal's signal reaches the runners first). The test executable leads a
// session whose controlling terminal is its standard input, so its runners share its group.
TEST(JobControl, ASigintThatEndedTheRunnersFirstStillCancelsTheirTests) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const ScratchDir dir("sigint_first");
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    auto env = e2e::runner_env(dir, 600000);
    const testing_support::ExecArgs exec_args(build_path("hardware_e2e_fake"),
                                              {"--include-ignored", "--test-threads", "4"}, env);
    const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(out, 1);
      ::dup2(slave, 2);
      ::execve(exec_args.argv()[0], exec_args.argv(), exec_args.envp());
      ::_exit(127);
    }
    ::close(slave);
    ::close(out);
    const std::vector<pid_t> runners = runner_pids(dir, kKeys);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(eventually([pid] { return process_state(pid) == 'T'; }, 5s));
    ASSERT_EQ(::kill(-pid, SIGINT), 0);
    for (const pid_t runner : runners) {
      EXPECT_TRUE(eventually([runner] { return process_state(runner) == 'Z'; }, 5s)) << runner;
    }
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    const e2e::Ended ended = e2e::wait_until_ended(pid, std::chrono::seconds(30));
    ::close(master);
    EXPECT_EQ(ended.signal, SIGINT);
    const std::string report = e2e::read_text(dir / "out");
    EXPECT_EQ(e2e::count_of(report, "note: cancelled by SIGINT after"), 4U) << report;
    EXPECT_EQ(report.find("failed with signal"), std::string::npos) << report;
  }
}

// Ctrl-Z stops the runners with the test executable, whichever group they are in (with standard
// input elsewhere than the terminal they lead groups of their own), bg resumes them, fg brings
// the job back, and the run passes.
TEST(JobControl, CtrlZStopsTheRunnersWithTheSuiteAndBgAndFgResumeThem) {
  struct Row {
    const char* what;
    std::string_view stdin_from;
  };
  for (const Row& row : {Row{"runners in the job's group", ""},
                         Row{"runners in groups of their own", "/dev/null"}}) {
    SCOPED_TRACE(row.what);
    const ScratchDir home("job_ctrl_z");
    JobShell shell(home);
    const ScratchDir dir("job_ctrl_z_run");
    shell.type(suite_command(dir, {"--include-ignored", "--test-threads", "4"},
                             {"FAKE_RUNNER_SLEEP_MS=2500"}, row.stdin_from) +
               "\n");
    const std::vector<pid_t> runners = runner_pids(dir, kKeys);
    shell.type("\x1a");
    for (const pid_t runner : runners) {
      EXPECT_TRUE(eventually([runner] { return process_state(runner) == 'T'; }, 5s))
          << "runner " << runner << " did not stop: " << process_state(runner);
    }
    std::this_thread::sleep_for(300ms);
    shell.type("bg\n");
    for (const pid_t runner : runners) {
      EXPECT_TRUE(eventually([runner] { return process_state(runner) != 'T'; }, 5s))
          << "runner " << runner << " stayed stopped";
    }
    std::this_thread::sleep_for(100ms);
    const std::size_t from = shell.output().size();
    shell.type("fg\n");
    EXPECT_EQ(shell.wait_for_status(from), 0) << e2e::read_text(dir / "out");
    EXPECT_NE(e2e::read_text(dir / "out").find("test result: ok. 4 passed;"), std::string::npos);
  }
}

// A terminal that hangs up while the job is stopped (the shell sends its jobs SIGHUP, and a
// stopped one SIGCONT) leaves no runner stopped and the run not hung: it ends by SIGHUP with
// its report file complete and every runner gone.
TEST(JobControl, AHangUpWhileTheJobIsStoppedEndsTheRunWithItsReport) {
#ifdef E2E_THREAD_SANITIZED
  // ThreadSanitizer runs a handler only at its own points of the interrupted thread, and a
  // signal that comes while the stop handler has the process stopped never reaches its handler
  // there. Other builds judge this.
  GTEST_SKIP() << "ThreadSanitizer defers a signal that comes while the stop handler waits";
#endif
  const ScratchDir home("job_hangup");
  std::vector<pid_t> runners;
  const ScratchDir dir("job_hangup_run");
  {
    JobShell shell(home);
    shell.type(
        suite_command(dir, {"--include-ignored", "--test-threads", "4"},
                      {"FAKE_RUNNER_SLEEP_MS=600000", "NAVO_REPORT_JSON=" + (dir / "r.jsonl")},
                      "/dev/null") +
        "\n");
    runners = runner_pids(dir, kKeys);
    shell.type("\x1a");
    for (const pid_t runner : runners) {
      EXPECT_TRUE(eventually([runner] { return process_state(runner) == 'T'; }, 5s)) << runner;
    }
    shell.hang_up();
  }
  const auto ends = [](const std::string& path) {
    return exists(path) && e2e::read_text(path).find(R"({ "type": "suite", "event": "failed")") !=
                               std::string::npos;
  };
  EXPECT_TRUE(eventually([&] { return ends(dir / "r.jsonl"); }, 20s))
      << e2e::read_text(dir / "r.jsonl");
  for (const pid_t runner : runners) {
    EXPECT_TRUE(eventually(
        [runner] { return process_state(runner) == 0 || process_state(runner) == 'Z'; }, 20s))
        << "runner " << runner << " is left " << process_state(runner);
  }
}

// Started in the background, a run whose runner reads the terminal stops (the job waits for the
// terminal); brought to the foreground, the runner reads what is typed and the run passes.
TEST(JobControl, ABackgroundRunBroughtToTheForegroundGivesItsRunnerTheTerminal) {
  const ScratchDir home("job_background");
  JobShell shell(home);
  const ScratchDir dir("job_background_run");
  shell.type(suite_command(dir, {"--include-ignored", "--exact", kHost},
                           {"FAKE_RUNNER_RECORD=" + dir.path()}) +
             " &\n");
  const std::vector<pid_t> runners = runner_pids(dir, {"HOST"});
  ASSERT_EQ(runners.size(), 1U);
  EXPECT_TRUE(eventually([&] { return process_state(runners[0]) == 'T'; }, 5s))
      << "the runner never waited for the terminal";
  const std::size_t from = shell.output().size();
  shell.type("fg\n");
  const pid_t group = std::atoi(field(e2e::read_text(dir / "HOST.proc"), "pgid").c_str());
  ASSERT_TRUE(eventually([&] { return shell.foreground() == group; }, 5s))
      << "the job did not come to the foreground: " << shell.output();
  std::this_thread::sleep_for(100ms);
  shell.type("typed\n\x04");
  ASSERT_TRUE(eventually([&] { return exists(dir / "HOST.txt"); }, 10s))
      << "the runner did not read the terminal: " << shell.output();
  EXPECT_NE(e2e::read_text(dir / "HOST.txt").find("\nstdin: typed\n"), std::string::npos);
  EXPECT_EQ(shell.wait_for_status(from), 0) << e2e::read_text(dir / "out");
}

// The time the job spends stopped does not count against NAVO_RUNNER_TIMEOUT: a runner that
// needs 1.5 s of a 2-second limit passes although Ctrl-Z kept the job stopped for 3 s.
TEST(JobControl, TimeSpentStoppedDoesNotCountAgainstTheRunnerTimeLimit) {
  const ScratchDir home("job_stopped_time");
  JobShell shell(home);
  const ScratchDir dir("job_stopped_time_run");
  shell.type(suite_command(dir, {"--include-ignored", "--exact", kHost},
                           {"FAKE_RUNNER_SLEEP_MS=1500", "NAVO_RUNNER_TIMEOUT=2"}) +
             "\n");
  const std::vector<pid_t> runners = runner_pids(dir, {"HOST"});
  shell.type("\x1a");
  ASSERT_TRUE(eventually([&] { return process_state(runners[0]) == 'T'; }, 5s));
  std::this_thread::sleep_for(3s);
  const std::size_t from = shell.output().size();
  shell.type("fg\n");
  EXPECT_EQ(shell.wait_for_status(from), 0) << e2e::read_text(dir / "out");
  EXPECT_EQ(e2e::read_text(dir / "out").find("timed out"), std::string::npos)
      << e2e::read_text(dir / "out");
}

// A second signal a few milliseconds after the first, while megabytes of captured runner output
// are being reported, ends the waiting, never the report: both report files are complete, and
// the process ends by the first signal within a second of the second one. Sanitized builds
// encode several times slower: there each runner prints less, so that the second holds.
TEST(SecondSignal, EndsTheWaitingButNeverTheReportFiles) {
#ifdef E2E_SANITIZED
  const std::string mib = "FAKE_RUNNER_MIB=1";
#else
  const std::string mib = "FAKE_RUNNER_MIB=8";
#endif
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const ScratchDir dir("second_signal");
    auto env = e2e::runner_env(dir, 0);
    env.insert(env.end(),
               {mib, "FAKE_RUNNER_RECORD=" + dir.path(), "FAKE_RUNNER_AFTER_MS=600000",
                "FAKE_RUNNER_IGNORE=15", "NAVO_CAPTURE_RUNNER_OUTPUT=1",
                "NAVO_REPORT_JSON=" + (dir / "r.jsonl"), "NAVO_REPORT_JUNIT=" + (dir / "r.xml")});
    const pid_t pid = e2e::start_in(dir, build_path("hardware_e2e_fake"), e2e::kAllFourAtOnce, env);
    for (const std::string& key : kKeys) {
      ASSERT_TRUE(eventually([&] { return exists(dir / (key + ".txt")); }, 30s)) << key;
    }
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 9 * round));
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    const auto second = Clock::now();
    const e2e::Ended ended = e2e::wait_until_ended(pid, std::chrono::seconds(20));
    EXPECT_EQ(ended.signal, SIGTERM);
    EXPECT_LT(Clock::now() - second, 1500ms);
    const std::string json = e2e::read_text(dir / "r.jsonl");
    const std::size_t last = json.rfind('\n', json.size() - 2);
    EXPECT_EQ(json.compare(last + 1, 32, R"({ "type": "suite", "event": "fai)"), 0)
        << json.substr(last == std::string::npos ? 0 : last + 1, 200);
    const std::string xml = e2e::read_text(dir / "r.xml");
    EXPECT_TRUE(std::string_view(xml).ends_with("</testsuite></testsuites>\n"))
        << xml.substr(0, 200) << " ... " << xml.substr(xml.size() > 200 ? xml.size() - 200 : 0);
  }
}

// A runner that exits 0 leaving a helper behind (in its process group) holds its device through
// the helper: the helper receives SIGTERM before the runner's test lets the device go, and the
// next test gets the device.
TEST(RunnerLeftovers, AHelperOfAFinishedRunnerEndsBeforeTheNextTestTakesTheDevice) {
  const ScratchDir dir("leftover_helper");
  dir.write_file("locks/.keep", "");
  auto env = e2e::runner_env(dir, 0);
  env.insert(env.end(), {"FAKE_RUNNER_GRANDCHILD_MS_HOST=600000", "NAVO_V410_DEVICES=0",
                         "NAVO_DEVICE_LOCK_DIR=" + (dir / "locks"), "NAVO_DEVICE_WAIT=5"});
  const pid_t pid =
      e2e::start_in(dir, build_path("hardware_e2e_fake"),
                    {"--include-ignored", "--test-threads", "2", "host_exchange"}, env);
  const e2e::Ended ended = e2e::wait_until_ended(pid, std::chrono::seconds(30));
  const std::string out = e2e::read_text(dir / "out");
  EXPECT_EQ(ended.exit_code, 0) << out << e2e::read_text(dir / "err");
  EXPECT_NE(out.find("test result: ok. 2 passed;"), std::string::npos) << out;
  EXPECT_EQ(e2e::read_text(dir / "HOST.grandchild-end"), "signal: 15\n");
}

}  // namespace
