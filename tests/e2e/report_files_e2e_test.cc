// NAVO_REPORT_JUNIT and NAVO_REPORT_JSON: the JUnit document and the JSON event stream of a run
// written to files beside the report on standard output. Each file must hold exactly what its
// format writes on standard output in a run of its own, never a runner's own output, must be a
// file of its own, and must be complete after a cancellation. Runner executables are the fake
// runner (tests/fixtures/fake_runner.cc).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/report_consumers.h"
#include "tests/e2e/run_exe.h"
#include "tests/e2e/started_process.h"
#include "tests/support/scratch_dir.h"

namespace {

using Strings = std::vector<std::string>;
using testing_support::ScratchDir;

const std::string kCompute = "generated_compute_exchange_graph_runs_end_to_end";
const std::string kHost = "generated_host_exchange_graph_runs_end_to_end";
// Every run opens the unstable gate, which the console formats JSON and JUnit and the time
// options need; the report files do not.
const Strings kGate = {"-Z", "unstable-options"};
const Strings kJsonFormat = {"--format", "json"};
const Strings kJunitFormat = {"--format", "junit"};
// The JSON stream's last line when one test passed and one failed, times masked.
const std::string kOnePassedOneFailed =
    R"({ "type": "suite", "event": "failed", "passed": 1, "failed": 1, "ignored": 0, )"
    R"("measured": 0, "filtered_out": 0, "exec_time": {T} })"
    "\n";

// The runners write a line on standard output, the host case's runner fails with status 3 and
// each records itself in `dir`.
Strings runner_says(const ScratchDir& dir) {
  return {"FAKE_RUNNER_STDOUT=runner out\n", "FAKE_RUNNER_EXIT_HOST=3",
          "FAKE_RUNNER_PROC=" + dir.path(), "NAVO_BOOTSTRAP=1"};
}

Strings joined(Strings first, const Strings& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

e2e::ExeResult run_fake(const Strings& args, const Strings& env) {
  return e2e::run_exe(e2e::build_path("hardware_e2e_fake"),
                      {.args = args, .env = e2e::env_with(env)});
}

// Standard output without the runners' own lines, which come between the report's writes.
std::string without_runner_lines(std::string text) {
  constexpr std::string_view kLine = "runner out\n";
  for (std::size_t at = text.find(kLine); at != std::string::npos; at = text.find(kLine, at)) {
    text.erase(at, kLine.size());
  }
  return text;
}

// What varies between two runs: times, thread ids, JUnit test case times (mask_variable).
std::string masked(const std::string& text) { return e2e::mask_variable(text); }

// The files read back by the consumers CI uses.
void expect_consumers_accept(const std::string& junit, const std::string& json) {
  e2e::expect_junit_accepted(junit, kHost);
  e2e::expect_json_lines_accepted(json);
}

TEST(ReportFiles, EachHoldsWhatItsFormatWritesOnStandardOutputBesideAnyConsole) {
  struct Row {
    const char* what;
    Strings console;  // the console format's options
    Strings args;     // what every run of the row gets besides
    Strings env;
  };
  const Row rows[] = {
      {"pretty", {}, {}, {}},
      {"terse, output shown", {"--format", "terse"}, {"--show-output"}, {}},
      {"json, times reported", kJsonFormat, {"--report-time"}, {}},
      {"pretty, times ensured", {}, {"--ensure-time"}, {"NAVO_TEST_TIME_INTEGRATION=1,1"}},
      {"pretty, runner output captured", {}, {}, {"NAVO_CAPTURE_RUNNER_OUTPUT=1"}},
      {"junit, on two threads", kJunitFormat, {"--test-threads", "2"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const ScratchDir dir("report_files");
    const Strings env = joined(runner_says(dir), row.env);
    Strings args = joined(joined(kGate, {"--include-ignored"}), row.args);
    // One thread makes the order of the results the same in every run, unless the row says.
    const bool one_thread = std::find(args.begin(), args.end(), "--test-threads") == args.end();
    if (one_thread) args.insert(args.end(), {"--test-threads", "1"});
    const auto alone = [&](const Strings& console) {
      const e2e::ExeResult result = run_fake(joined(args, console), env);
      EXPECT_EQ(result.exit_code, 101) << result.err;
      return without_runner_lines(result.out);
    };
    const e2e::ExeResult both =
        run_fake(joined(args, row.console), joined(env, {"NAVO_REPORT_JUNIT=" + (dir / "r.xml"),
                                                         "NAVO_REPORT_JSON=" + (dir / "r.json")}));
    EXPECT_EQ(both.exit_code, 101) << both.err;
    const std::string junit = e2e::read_text(dir / "r.xml");
    const std::string json = e2e::read_text(dir / "r.json");
    if (one_thread) {
      EXPECT_EQ(masked(without_runner_lines(both.out)), masked(alone(row.console)));
      EXPECT_EQ(masked(junit), masked(alone(kJunitFormat)));
      EXPECT_EQ(masked(json), masked(alone(kJsonFormat)));
    }
    // A file and a console of the same format in the same run: the same bytes, times included.
    if (row.console == kJsonFormat) {
      EXPECT_EQ(json, without_runner_lines(both.out));
    }
    if (row.console == kJunitFormat) {
      EXPECT_EQ(junit, without_runner_lines(both.out));
    }
    EXPECT_EQ(junit.find("runner out\n"), std::string::npos);
    EXPECT_EQ(json.find("runner out\n"), std::string::npos);
    expect_consumers_accept(junit, json);
  }
}

// Nothing of the run happened: no runner executable recorded itself in `dir`.
void expect_no_runner_started(const ScratchDir& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().extension(), ".proc") << entry.path();
  }
}

TEST(ReportFiles, AFileThatCannotServeStopsTheRunBeforeAnything) {
  const ScratchDir dir("report_files_bad");
  const std::string file = dir / "r";
  struct Row {
    const char* what;
    Strings args;
    Strings env;
    std::string err;
  };
  const Row rows[] = {
      {"no such directory",
       {},
       {"NAVO_REPORT_JUNIT=" + (dir / "none/r.xml")},
       "error: NAVO_REPORT_JUNIT is `" + (dir / "none/r.xml") +
           "`, which cannot be created: No such file or directory (os error 2)\n"},
      {"a directory",
       {},
       {"NAVO_REPORT_JSON=" + dir.path()},
       "error: NAVO_REPORT_JSON is `" + dir.path() +
           "`, which cannot be created: Is a directory (os error 21)\n"},
      {"empty",
       {},
       {"NAVO_REPORT_JSON="},
       "error: NAVO_REPORT_JSON is ``, which cannot be created: No such file or directory (os "
       "error 2)\n"},
      {"one file for both, spelled two ways",
       {},
       {"NAVO_REPORT_JUNIT=" + file, "NAVO_REPORT_JSON=" + (dir / "./r")},
       "error: NAVO_REPORT_JSON is `" + (dir / "./r") + "`, the same file as NAVO_REPORT_JUNIT (`" +
           file + "`); each report needs a file of its own\n"},
      {"the log file",
       {"--logfile", file},
       {"NAVO_REPORT_JUNIT=" + file},
       "warning: `--logfile` is deprecatederror: NAVO_REPORT_JUNIT is `" + file +
           "`, the same file as the log file (`" + file +
           "`); each report needs a file of its own\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const e2e::ExeResult result =
        run_fake(joined({"--include-ignored"}, row.args), joined(runner_says(dir), row.env));
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, row.err);
    expect_no_runner_started(dir);
  }
}

// Every output's path is checked before any file is created or emptied: a refused start leaves
// each file byte for byte as it was, and none that did not exist.
TEST(ReportFiles, ARefusedStartLeavesEveryFileAsItWas) {
  const ScratchDir dir("report_files_refused");
  const std::string junit = dir / "junit.xml";
  const std::string log = dir / "run.log";
  const std::string missing = dir / "none/r.json";
  struct Row {
    const char* what;
    Strings args;
    Strings env;
    std::vector<std::string> earlier;  // the files that hold an earlier run's bytes
  };
  const Row rows[] = {
      {"the JSON file cannot be created",
       {},
       {"NAVO_REPORT_JUNIT=" + junit, "NAVO_REPORT_JSON=" + missing},
       {junit}},
      {"the JSON file is the log file", {"--logfile", log}, {"NAVO_REPORT_JSON=" + log}, {log}},
      {"the JUnit file is the log file, the JSON file cannot be created",
       {"--logfile", log},
       {"NAVO_REPORT_JUNIT=" + log, "NAVO_REPORT_JSON=" + missing},
       {log}},
      {"new files, then one that cannot be created",
       {"--logfile", log},
       {"NAVO_REPORT_JUNIT=" + junit, "NAVO_REPORT_JSON=" + missing},
       {}},
      {"one new file for both",
       {},
       {"NAVO_REPORT_JUNIT=" + junit, "NAVO_REPORT_JSON=" + junit},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(junit);
    std::filesystem::remove(log);
    for (const std::string& path : row.earlier) {
      dir.write_file(std::filesystem::path(path).filename().string(), "an earlier run\n");
    }
    const e2e::ExeResult result =
        run_fake(joined({"--include-ignored"}, row.args), joined(runner_says(dir), row.env));
    EXPECT_EQ(result.exit_code, 101) << result.err;
    EXPECT_EQ(result.out, "");
    for (const std::string& path : {junit, log}) {
      const bool earlier =
          std::find(row.earlier.begin(), row.earlier.end(), path) != row.earlier.end();
      EXPECT_EQ(std::filesystem::exists(path), earlier) << path;
      if (earlier) {
        EXPECT_EQ(e2e::read_text(path), "an earlier run\n") << path;
      }
    }
    expect_no_runner_started(dir);
  }
}

TEST(ReportFiles, AFileThatIsStandardOutputStopsTheRunBeforeAnything) {
  const ScratchDir dir("report_files_stdout");
  for (const char* variable : {"NAVO_REPORT_JUNIT", "NAVO_REPORT_JSON"}) {
    SCOPED_TRACE(variable);
    // Standard output appends to a file that holds a line already, which must stay.
    dir.write_file("out", "kept\n");
    const int out = ::open((dir / "out").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(out, 0);
    const e2e::ExeResult result =
        e2e::run_exe(e2e::build_path("hardware_e2e_fake"),
                     {.args = {"--include-ignored"},
                      .env = e2e::env_with(joined(runner_says(dir),
                                                  {std::string(variable) + "=" + (dir / "./out")})),
                      .stdout_fd = out});
    ::close(out);
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(result.err, "error: " + std::string(variable) + " is `" + (dir / "./out") +
                              "`, the same file as standard output; each report needs a file of "
                              "its own\n");
    EXPECT_EQ(e2e::read_text(dir / "out"), "kept\n");
    expect_no_runner_started(dir);
  }
}

TEST(ReportFiles, AListingOrTheHelpCreatesNoFile) {
  const ScratchDir dir("report_files_listing");
  for (const char* mode : {"--list", "--help"}) {
    SCOPED_TRACE(mode);
    const e2e::ExeResult with = run_fake(
        {mode}, {"NAVO_REPORT_JUNIT=" + (dir / "r.xml"), "NAVO_REPORT_JSON=" + (dir / "r.json")});
    const e2e::ExeResult without = run_fake({mode}, {});
    EXPECT_EQ(with.exit_code, 0);
    EXPECT_EQ(with.out, without.out);
    EXPECT_EQ(with.err, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "r.xml"));
    EXPECT_FALSE(std::filesystem::exists(dir / "r.json"));
  }
}

TEST(ReportFiles, AnOutputErrorOnAFileEndsTheRunAsOneOnStandardOutputDoes) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "this system has no /dev/full";
  for (const char* variable : {"NAVO_REPORT_JUNIT", "NAVO_REPORT_JSON"}) {
    SCOPED_TRACE(variable);
    const ScratchDir dir("report_files_full");
    const e2e::ExeResult result = run_fake(
        {"--include-ignored"}, joined(runner_says(dir), {std::string(variable) + "=/dev/full"}));
    EXPECT_EQ(result.exit_code, 101);
    // The files are written before standard output: the run ends before its first line.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "error: io error when listing tests: " + std::string(variable) +
                              " file `/dev/full`: Os { code: 28, kind: StorageFull, message: "
                              "\"No space left on device\" }\n");
    expect_no_runner_started(dir);
  }
}

TEST(ReportFiles, AReaderFollowsTheJsonFileAndACancelledRunCompletesBothFiles) {
  const ScratchDir dir("report_files_cancel");
  // The compute case passes; the host case's runner sleeps till it receives SIGTERM.
  Strings env = e2e::runner_env(dir, 0);
  env.insert(env.end(),
             {"FAKE_RUNNER_SLEEP_MS_HOST=600000", "NAVO_BOOTSTRAP=1",
              "NAVO_REPORT_JUNIT=" + (dir / "r.xml"), "NAVO_REPORT_JSON=" + (dir / "r.json")});
  const pid_t pid = e2e::start_in(
      dir, e2e::build_path("hardware_e2e_fake"),
      joined(kGate, joined({"--include-ignored", "--test-threads", "1"}, kJsonFormat)), env);
  ASSERT_GT(pid, 0);
  e2e::wait_for_records(dir, {"HOST"});
  // A reader following the JSON file sees the host case start while it runs.
  const std::string host_started =
      R"({ "type": "test", "event": "started", "name": ")" + kHost + "\" }\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!e2e::read_text(dir / "r.json").ends_with(host_started) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(e2e::read_text(dir / "r.json").ends_with(host_started))
      << e2e::read_text(dir / "r.json");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const e2e::Ended ended = e2e::wait_until_ended(pid, std::chrono::seconds(60));
  EXPECT_EQ(ended.signal, SIGTERM);

  const std::string console = e2e::read_text(dir / "out");
  const std::string json = e2e::read_text(dir / "r.json");
  const std::string junit = e2e::read_text(dir / "r.xml");
  EXPECT_EQ(json, console);
  EXPECT_TRUE(masked(json).ends_with(
      R"({ "type": "suite", "event": "failed", "passed": 1, "failed": 1, "ignored": 0, )"
      R"("measured": 0, "filtered_out": 0, "exec_time": {T} })"
      "\n"))
      << json;
  static const std::regex note(R"(<failure message="cancelled by SIGTERM after [0-9.]+s, )"
                               R"(while its runner executable [^"]*navo-host-e2e \(pid )"
                               R"([0-9]+\) had been running for [0-9.]+s; the runner received )"
                               R"(SIGTERM" type="assert"/>)");
  EXPECT_TRUE(std::regex_search(junit, note)) << junit;
  EXPECT_TRUE(junit.ends_with("</testsuites>\n")) << junit;
  expect_consumers_accept(junit, json);
}

// Standard output's reader goes away during the run (as `| head -1` does): the run ends with
// the output error, and the report files still end as whole documents, the test that was
// running failed with the error.
TEST(ReportFiles, AClosedStandardOutputStillLeavesWholeReportFiles) {
  const ScratchDir dir("report_files_closed_out");
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // The compute case's runner ends once the reader has gone; the host case's runs on meanwhile.
  Strings env = e2e::runner_env(dir, 0);
  env.insert(env.end(),
             {"FAKE_RUNNER_SLEEP_MS_COMPUTE=500", "FAKE_RUNNER_SLEEP_MS_HOST=600000",
              "NAVO_REPORT_JUNIT=" + (dir / "r.xml"), "NAVO_REPORT_JSON=" + (dir / "r.json")});
  const pid_t pid = e2e::start_in(dir, e2e::build_path("hardware_e2e_fake"),
                                  {"--include-ignored", "--test-threads", "2"}, env, {}, ends[1]);
  ::close(ends[1]);
  // The reader takes the run's first line, then goes.
  std::string seen;
  char buffer[256];
  while (seen.find("running 4 tests\n") == std::string::npos) {
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  const e2e::Ended ended = e2e::wait_until_ended(pid, std::chrono::seconds(60));
  EXPECT_EQ(ended.exit_code, 101);
  const std::string error =
      "io error when listing tests: Os { code: 32, kind: BrokenPipe, "
      "message: \"Broken pipe\" }";
  EXPECT_EQ(e2e::read_text(dir / "err"), "error: " + error + "\n");

  const std::string json = masked(e2e::read_text(dir / "r.json"));
  const std::string junit = masked(e2e::read_text(dir / "r.xml"));
  const std::string note_start = "the run ended at an output error after ";
  EXPECT_NE(json.find(R"({ "type": "test", "name": ")" + kCompute + R"(", "event": "ok" })"),
            std::string::npos)
      << json;
  const std::size_t host_failed = json.find(R"({ "type": "test", "name": ")" + kHost +
                                            R"(", "event": "failed", "message": ")" + note_start);
  ASSERT_NE(host_failed, std::string::npos) << json;
  const std::string host_line =
      json.substr(host_failed, json.find('\n', host_failed) - host_failed);
  EXPECT_NE(host_line.find("navo-host-e2e (pid "), std::string::npos) << host_line;
  EXPECT_TRUE(host_line.ends_with(R"(s: io error when listing tests: Os { code: 32, kind: )"
                                  R"(BrokenPipe, message: \"Broken pipe\" }" })"))
      << host_line;
  EXPECT_TRUE(json.ends_with(kOnePassedOneFailed)) << json;
  EXPECT_NE(junit.find("<failure message=\"" + note_start), std::string::npos) << junit;
  EXPECT_TRUE(junit.ends_with("</testsuites>\n")) << junit;
  expect_consumers_accept(e2e::read_text(dir / "r.xml"), e2e::read_text(dir / "r.json"));
}

// A CI job piped through `tee` and cancelled: the job's signal reaches `tee` first, so standard
// output is closed when the cancellation writes the report. The report files are whole all the
// same, the running test cancelled.
TEST(ReportFiles, AReaderThatGoesWithTheCancelledJobLeavesWholeReportFiles) {
  const ScratchDir dir("report_files_tee");
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Strings env = e2e::runner_env(dir, 0);
  env.insert(env.end(), {"FAKE_RUNNER_SLEEP_MS_HOST=600000", "NAVO_REPORT_JUNIT=" + (dir / "r.xml"),
                         "NAVO_REPORT_JSON=" + (dir / "r.json")});
  const pid_t pid = e2e::start_in(dir, e2e::build_path("hardware_e2e_fake"),
                                  {"--include-ignored", "--test-threads", "1"}, env, {}, ends[1]);
  ::close(ends[1]);
  e2e::wait_for_records(dir, {"HOST"});
  ::close(ends[0]);  // tee is gone
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const e2e::Ended ended = e2e::wait_until_ended(pid, std::chrono::seconds(60));
  EXPECT_EQ(ended.signal, SIGTERM);
  const std::string json = masked(e2e::read_text(dir / "r.json"));
  EXPECT_NE(json.find(R"({ "type": "test", "name": ")" + kHost +
                      R"(", "event": "failed", "message": "cancelled by SIGTERM after )"),
            std::string::npos)
      << json;
  EXPECT_TRUE(json.ends_with(kOnePassedOneFailed)) << json;
  EXPECT_TRUE(e2e::read_text(dir / "r.xml").ends_with("</testsuites>\n"));
  expect_consumers_accept(e2e::read_text(dir / "r.xml"), e2e::read_text(dir / "r.json"));
}

}  // namespace
