// The suite on a real Slurm cluster of three nodes on this host (tests/slurm/lab-cluster.sh:
// slurmctld, a slurmd per node, munge with a key of its own), as a lab runs it: the site's
// TaskProlog (tools/slurm/task-prolog) names each task's V410s, and the array job
// tools/slurm/hardware_e2e.sbatch runs one shard per task over the stand-ins, submitted and
// gathered as the README says. The nodes share the host, so each has a lock folder and
// simulated-device folder of its own, which the suite's wrapper here sets before it starts the
// suite. Slurm's daemons run as root; without root, or without Debian's
// slurm-wlm and munge, the tests skip, saying so.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/junit_cases.h"
#include "tests/e2e/run_exe.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/simulated_devices.h"

namespace {

using e2e::lines_of;

using testing_support::Hold;
using testing_support::ScratchDir;

// The lab: five V410s over three nodes.
const std::vector<std::pair<std::string, int>> kNodes = {{"n1", 2}, {"n2", 2}, {"n3", 1}};

const std::vector<std::string> kScenarios = {
    "generated_compute_exchange_graph_runs_end_to_end",
    "generated_host_exchange_graph_runs_end_to_end",
    "generated_multi_epoch_host_exchange_runs_end_to_end",
    "generated_remote_tile_d2h_runs_end_to_end",
};

// Why the cluster cannot run here, or nothing.
std::string slurm_missing() {
  if (::geteuid() != 0) return "the lab cluster's Slurm daemons run as root";
  for (const char* program : {"/usr/sbin/slurmctld", "/usr/sbin/slurmd", "/usr/sbin/munged",
                              "/usr/bin/sbatch", "/usr/bin/srun", "/usr/bin/scontrol",
                              "/usr/bin/scancel", "/usr/bin/squeue", "/usr/bin/sinfo"}) {
    if (::access(program, X_OK) != 0) {
      return std::string(program) +
             " is missing: Slurm is not installed (apt-get install slurm-wlm munge)";
    }
  }
  return "";
}

// `text` with its first `from` replaced by `to` (unchanged without one).
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// What a task of the array was given: its suite's pid, its node, its pool and the indexes of
// its V410s on that node in Slurm's own record of the job.
struct Task {
  long pid = 0;
  std::string job;
  std::string node;
  std::string pool;
  std::set<std::string> allocated;
};

// The indexes in the record's "Nodes=NODE ... GRES=v410:N(IDX:0-1,3)" entries for `node`
// ("n[1-2]" style lists name nodes by their number).
std::set<std::string> allocated_on(const std::string& record, const std::string& node) {
  static const std::regex kEntry(R"(Nodes=(\S+) .*GRES=\S*v410[^(]*\(IDX:([0-9,-]+)\))");
  std::set<std::string> indexes;
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line, '|');) {
    std::smatch match;
    if (!std::regex_search(line, match, kEntry)) continue;
    const std::string nodes = match[1];
    if (nodes != node && nodes.find('[') == std::string::npos) continue;
    std::istringstream ranges(match[2].str());
    for (std::string range; std::getline(ranges, range, ',');) {
      const std::size_t dash = range.find('-');
      const int first = std::stoi(range.substr(0, dash));
      const int last = dash == std::string::npos ? first : std::stoi(range.substr(dash + 1));
      for (int index = first; index <= last; ++index) indexes.insert(std::to_string(index));
    }
  }
  return indexes;
}

// A cluster of its own in a scratch folder, stopped (every daemon and job) when it goes.
class SlurmLab : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = slurm_missing(); !missing.empty()) GTEST_SKIP() << missing;
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "reports");
    for (const auto& [node, devices] : kNodes) {
      fs::create_directories(dir_ / ("nodes/" + node + "/locks"));
      fs::create_directories(dir_ / ("nodes/" + node + "/devices"));
    }
    // The suite as each task runs it: with its node's own lock folder and simulated devices
    // (the nodes share this host), after a line of what the task was given, as the same process.
    const std::string suite = dir_.write_file(
        "suite",
        "#!/bin/sh\n"
        "export NAVO_DEVICE_LOCK_DIR=\"" +
            dir_.path() +
            "/nodes/$SLURMD_NODENAME/locks\"\n"
            "export NAVO_SIMULATED_V410_DIR=\"" +
            dir_.path() +
            "/nodes/$SLURMD_NODENAME/devices\"\n"
            "record=$(scontrol show job -d \"$SLURM_JOB_ID\" | awk -v id=\"$SLURM_JOB_ID\" "
            "'/^JobId=/ { own = ($1 == \"JobId=\" id) } own && / Nodes=/' | tr -s ' ' | paste -sd "
            "'|')\n"
            "echo \"$$ $SLURM_JOB_ID $SLURMD_NODENAME ${NAVO_V410_DEVICES:-none} $record\" >>\"" +
            (dir_ / "tasks.log") + "\"\nexec \"" + e2e::build_path("hardware_e2e_stand_in") +
            "\" \"$@\"\n");
    fs::permissions(suite, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    suite_ = suite;
    std::vector<std::string> args = {"start", dir_ / "cluster",
                                     e2e::source_path("tools/slurm/task-prolog")};
    for (const auto& [node, devices] : kNodes) args.push_back(node + ":" + std::to_string(devices));
    fs::create_directories(dir_ / "cluster");
    const e2e::ExeResult started =
        e2e::run_exe(e2e::source_path("tests/slurm/lab-cluster.sh"),
                     {.args = args, .env = e2e::base_env(), .timeout_seconds = 60});
    ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
    conf_ = started.out.substr(0, started.out.find('\n'));
    running_ = true;
  }

  void TearDown() override {
    if (!running_) return;
    const e2e::ExeResult stopped = e2e::run_exe(
        e2e::source_path("tests/slurm/lab-cluster.sh"),
        {.args = {"stop", dir_ / "cluster"}, .env = e2e::base_env(), .timeout_seconds = 60});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
  }

  // The environment of a Slurm command on this cluster, with `extra` entries.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    extra.push_back("SLURM_CONF=" + conf_);
    return e2e::env_with(extra);
  }

  // Runs a Slurm command (`program` with `args`) in the scratch folder.
  e2e::ExeResult slurm(const std::string& program, const std::vector<std::string>& args,
                       std::vector<std::string> extra = {}, int timeout_seconds = 120) const {
    std::vector<std::string> command = {"-c", "cd \"$0\" && exec \"$@\"", dir_.path(), program};
    command.insert(command.end(), args.begin(), args.end());
    return e2e::run_exe(
        "/bin/sh",
        {.args = command, .env = env(std::move(extra)), .timeout_seconds = timeout_seconds});
  }

  // Submits the README's array job of `shards` tasks (one V410 each) from the scratch folder,
  // with sbatch's option `option` first and the environment entries `extra`.
  e2e::ExeResult submit(int shards, const std::string& option,
                        std::vector<std::string> extra) const {
    std::vector<std::string> args = submission(shards);
    args.insert(args.begin(), option);
    return slurm("sbatch", args, std::move(extra));
  }

  // The README's submission's arguments after `sbatch`, for `shards` tasks.
  std::vector<std::string> submission(int shards) const {
    const std::vector<std::string> lines = lines_of(e2e::readme_block("slurm-submit"));
    EXPECT_EQ(lines.size(), 2u);
    if (lines.size() != 2) return {};
    std::istringstream words(lines[1]);
    std::vector<std::string> args;
    for (std::string word; words >> word;) {
      word = replaced(word, "--array=0-3", "--array=0-" + std::to_string(shards - 1));
      word = replaced(word, "$PWD/BUILD-device/hardware_e2e", suite_);
      word = replaced(word, "$PWD/reports", dir_ / "reports");
      word = replaced(word, "tools/slurm/", e2e::source_path("tools/slurm/"));
      args.push_back(word);
    }
    EXPECT_EQ(args.front(), "sbatch");
    args.erase(args.begin());
    return args;
  }

  // The cluster's own configuration file `name` (slurm.conf, gres.conf).
  std::string config(const std::string& name) const {
    return e2e::read_text(dir_ / ("cluster/" + name));
  }

  std::vector<Task> tasks() const {
    std::vector<Task> tasks;
    std::istringstream log(e2e::read_text(dir_ / "tasks.log"));
    for (std::string line; std::getline(log, line);) {
      std::istringstream words(line);
      Task task;
      std::string record;
      words >> task.pid >> task.job >> task.node >> task.pool;
      std::getline(words, record);
      task.allocated = allocated_on(record, task.node);
      tasks.push_back(task);
    }
    return tasks;
  }

  std::vector<Hold> holds_of(const std::string& node) const {
    return testing_support::read_holds(dir_ / ("nodes/" + node + "/devices"));
  }

  std::string report(const std::string& name) const { return dir_ / ("reports/" + name); }

  void clear_reports() {
    std::filesystem::remove_all(dir_ / "reports");
    std::filesystem::create_directories(dir_ / "reports");
    std::filesystem::remove(dir_ / "tasks.log");
    for (const auto& [node, devices] : kNodes) {
      std::filesystem::remove(dir_ / ("nodes/" + node + "/devices/holds.log"));
    }
  }

  ScratchDir dir_{"slurm_lab"};
  std::string suite_;
  std::string conf_;
  bool running_ = false;
};

// The last line of a JSON event stream: the suite's final event when the stream is whole.
std::string last_line(const std::string& text) {
  if (text.empty() || text.back() != '\n') return "";
  const std::size_t start = text.rfind('\n', text.size() - 2);
  return text.substr(start == std::string::npos ? 0 : start + 1);
}

// The cluster runs the README's lines: those of slurm.conf as they stand (the prolog's path this
// checkout's), that of gres.conf for each two-V410 node (the device files its own).
TEST_F(SlurmLab, RunsTheReadmesConfigurationLines) {
  const std::vector<std::string> conf = lines_of(config("slurm.conf"));
  for (const std::string& line : lines_of(e2e::readme_block("slurm-conf"))) {
    const std::string ours = replaced(line, "/path/to/navo-runtime-e2e/", e2e::source_path(""));
    EXPECT_NE(std::find(conf.begin(), conf.end(), ours), conf.end()) << ours;
  }
  const std::vector<std::string> gres = lines_of(config("gres.conf"));
  const std::string line = lines_of(e2e::readme_block("slurm-gres")).at(0);
  for (const std::string node : {"n1", "n2"}) {
    const std::string ours = "NodeName=" + node + " " +
                             replaced(line, "/dev/", dir_ / ("cluster/nodes/" + node + "/dev/"));
    EXPECT_NE(std::find(gres.begin(), gres.end(), ours), gres.end()) << ours;
  }
}

TEST_F(SlurmLab, ArraysOfFourAndEightShardsRunEachTestOnceOnTheDevicesSlurmGaveEachTask) {
  for (const int shards : {4, 8}) {
    SCOPED_TRACE(std::to_string(shards) + " shards");
    clear_reports();
    const e2e::ExeResult run = submit(shards, "--wait", {"NAVO_SIMULATED_V410_LATENCY_MS=300"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

    // The documents together hold each test once, all passed; each stream is whole.
    std::map<std::string, int> ran;
    for (int shard = 0; shard < shards; ++shard) {
      const std::string xml = e2e::read_text(report("shard-" + std::to_string(shard) + ".xml"));
      EXPECT_TRUE(e2e::is_whole_junit(xml)) << xml;
      for (const auto& [name, failed] : e2e::junit_cases(xml)) {
        ++ran[name];
        EXPECT_FALSE(failed) << name;
      }
      const std::string json = e2e::read_text(report("shard-" + std::to_string(shard) + ".jsonl"));
      EXPECT_TRUE(last_line(json).starts_with(R"({ "type": "suite", "event": "ok", )")) << json;
    }
    ASSERT_EQ(ran.size(), kScenarios.size());
    for (const std::string& name : kScenarios) EXPECT_EQ(ran[name], 1) << name;
    // The README's gathering of the streams, from the folder that holds reports/.
    const e2e::ExeResult gathered = slurm("/bin/sh", {"-c", e2e::readme_block("slurm-reports")});
    EXPECT_EQ(gathered.out, "{\"shards\":" + std::to_string(shards) +
                                ",\"passed\":4,\"failed\":0,\"ignored\":0}\n")
        << gathered.err;

    // Each task's pool is the V410s Slurm gave it on its node, and each runner held one of its
    // own task's, never one that another runner of the node held at once.
    const std::vector<Task> given = tasks();
    ASSERT_EQ(given.size(), static_cast<std::size_t>(shards));
    std::size_t held = 0;
    for (const auto& [node, devices] : kNodes) {
      const std::vector<Hold> holds = holds_of(node);
      testing_support::expect_no_device_shared(holds);
      held += holds.size();
      for (const Hold& hold : holds) {
        const auto task = std::find_if(given.begin(), given.end(),
                                       [&](const Task& t) { return t.pid == hold.parent; });
        ASSERT_NE(task, given.end()) << "a runner of no task held V410 " << hold.device;
        EXPECT_EQ(task->node, node);
        EXPECT_TRUE(task->allocated.contains(hold.device))
            << "task " << task->job << " held V410 " << hold.device << " of " << node;
      }
    }
    EXPECT_EQ(held, kScenarios.size());
    for (const Task& task : given) {
      ASSERT_EQ(task.allocated.size(), 1u) << task.job;
      EXPECT_EQ(task.pool, *task.allocated.begin()) << task.job;
    }
  }
}

TEST_F(SlurmLab, ACancelledArrayLeavesEveryShardsReportsWhole) {
  // Two shards whose runners hang: scancel while they run.
  const e2e::ExeResult submitted =
      submit(2, "--parsable", {"NAVO_SIMULATED_V410_LATENCY_MS=600000"});
  ASSERT_EQ(submitted.exit_code, 0) << submitted.out << submitted.err;
  const std::string job = submitted.out.substr(0, submitted.out.find_first_of(";\n"));

  // Until each shard's first runner runs: its stream says that its first test started.
  const auto started = [&](int shard) {
    const std::string path = report("shard-" + std::to_string(shard) + ".jsonl");
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) return false;
    return e2e::read_text(path).find(R"({ "type": "test", "event": "started")") !=
           std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(started(0) && started(1)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(started(0) && started(1)) << "the shards did not start";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const e2e::ExeResult cancelled = slurm("scancel", {job});
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.err;
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < gone) {
    if (slurm("squeue", {"-h", "-j", job}).out.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  for (int shard = 0; shard < 2; ++shard) {
    SCOPED_TRACE(shard);
    const std::string xml = e2e::read_text(report("shard-" + std::to_string(shard) + ".xml"));
    EXPECT_TRUE(e2e::is_whole_junit(xml)) << xml;
    EXPECT_NE(xml.find("cancelled by SIGTERM"), std::string::npos) << xml;
    const std::string json = e2e::read_text(report("shard-" + std::to_string(shard) + ".jsonl"));
    EXPECT_TRUE(last_line(json).starts_with(R"({ "type": "suite", "event": "failed", )")) << json;
    // The task ended by SIGTERM, before Slurm's SIGKILL.
    const e2e::ExeResult record =
        slurm("scontrol", {"show", "job", job + "_" + std::to_string(shard)});
    EXPECT_NE(record.out.find("ExitCode=0:15"), std::string::npos) << record.out;
  }
}

// srun ends its step with SIGKILL when it gets SIGTERM; through tools/slurm/srun-suite a SIGTERM
// to the caller's process group reaches the suite as SIGTERM, and its reports are whole, also
// when a second SIGTERM follows (a wrapper that forwards its own after the job's).
TEST_F(SlurmLab, ThroughTheSrunWrapperASigtermToTheCallerReachesTheSuite) {
  for (const char* signals : {"kill -TERM 0\n", "kill -TERM 0\nsleep 0.05\nkill -TERM 0\n"}) {
    SCOPED_TRACE(signals);
    const std::string junit = report("srun.xml");
    const std::string json = report("srun.jsonl");
    std::filesystem::remove(junit);
    std::filesystem::remove(json);
    const std::string script =
        "trap : TERM\n"
        "\"$0\" -n1 --gres=v410:1 \"$@\" &\n"
        "wrapper=$!\n"
        "for _ in $(seq 600); do\n"
        "  grep -q '\"type\": \"test\", \"event\": \"started\"' \"$NAVO_REPORT_JSON\" 2>/dev/null "
        "&& break\n"
        "  sleep 0.1\n"
        "done\n"
        "sleep 0.3\n" +
        std::string(signals) +
        "wait \"$wrapper\"\n"
        "echo \"status $?\"\n";
    // In a session of its own, so that `kill -TERM 0` reaches only the caller and the wrapper.
    const e2e::ExeResult run =
        slurm("setsid",
              {"-w", "/bin/sh", "-c", script, e2e::source_path("tools/slurm/srun-suite"), suite_,
               "--include-ignored", "--test-threads", "1"},
              {"NAVO_SIMULATED_V410_LATENCY_MS=600000", "NAVO_REPORT_JUNIT=" + junit,
               "NAVO_REPORT_JSON=" + json});
    EXPECT_NE(run.out.find("status 143\n"), std::string::npos) << run.out << run.err;
    const std::string xml = e2e::read_text(junit);
    EXPECT_TRUE(e2e::is_whole_junit(xml)) << xml;
    EXPECT_NE(xml.find("cancelled by SIGTERM"), std::string::npos) << xml;
    EXPECT_TRUE(
        last_line(e2e::read_text(json)).starts_with(R"({ "type": "suite", "event": "failed", )"));
  }
}

// `scontrol suspend` stops every process of the job (SIGSTOP) and `scontrol resume` continues
// them: the shard goes on where it was and passes, its reports whole.
TEST_F(SlurmLab, ASuspendedAndResumedJobPassesWithWholeReports) {
  const e2e::ExeResult submitted = submit(1, "--parsable", {"NAVO_SIMULATED_V410_LATENCY_MS=700"});
  ASSERT_EQ(submitted.exit_code, 0) << submitted.out << submitted.err;
  const std::string job = submitted.out.substr(0, submitted.out.find_first_of(";\n"));
  const std::string stream = report("shard-0.jsonl");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline &&
         (!std::filesystem::exists(stream) ||
          e2e::read_text(stream).find(R"("event": "started")") == std::string::npos)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const e2e::ExeResult suspended = slurm("scontrol", {"suspend", job});
  ASSERT_EQ(suspended.exit_code, 0) << suspended.err;
  // The suite stops: its state in /proc becomes T (Slurm's nodes stop the job's processes a
  // moment after the command returns).
  const std::vector<Task> given = tasks();
  ASSERT_EQ(given.size(), 1u);
  const std::string stat_path = "/proc/" + std::to_string(given[0].pid) + "/stat";
  const auto state = [&] {
    const std::string stat = e2e::read_text(stat_path);
    return stat.substr(stat.rfind(')') + 2, 1);
  };
  const auto stopping = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (state() != "T" && std::chrono::steady_clock::now() < stopping) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(state(), "T");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const e2e::ExeResult resumed = slurm("scontrol", {"resume", job});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < gone &&
         !slurm("squeue", {"-h", "-j", job}).out.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string xml = e2e::read_text(report("shard-0.xml"));
  EXPECT_TRUE(e2e::is_whole_junit(xml)) << xml;
  std::map<std::string, bool> want;
  for (const std::string& name : kScenarios) want[name] = false;
  EXPECT_EQ(e2e::junit_cases(xml), want) << xml;
  EXPECT_TRUE(
      last_line(e2e::read_text(stream)).starts_with(R"({ "type": "suite", "event": "ok", )"))
      << e2e::read_text(stream);
}

}  // namespace
