// The README's commands, recipes and sample outputs, held to what the built executables do. A
// checked block is the fenced block right after a line `<!-- checked: NAME -->` of README.md.
// The two commands and the operator recipe build the project, so here they are checked for what
// they run, and tools/check-readme-recipes.sh runs them for real in CI. The CI recipe runs here,
// in a scratch directory whose BUILD/hardware_e2e is a suite that passes, one that fails, or a
// stand-in that writes reports cut short.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_exe.h"
#include "tests/support/scratch_dir.h"

namespace {

using e2e::env_with;
using e2e::lines_of;
using e2e::mask_variable;

// The blocks the tests below check, by the name of their marker (the Bazel and Slurm ones also
// under the real engines, in bazel_e2e_test.cc and slurm_e2e_test.cc).
const std::vector<std::string> kCheckedBlocks = {
    "commands",  "suite-output", "operator-recipe", "backtrace-short", "backtrace-full",
    "ci-recipe", "lab-devices",  "lab-recipe",      "bazel-build",     "bazel-script",
    "bazel-rc",  "slurm-conf",   "slurm-gres",      "slurm-submit",    "slurm-reports"};

const std::string& readme() {
  static const std::string text = e2e::read_text(e2e::source_path("README.md"));
  return text;
}

// The words of `text`, split at spaces (the README's commands quote nothing).
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The names in the README's `<!-- checked: NAME -->` lines, in order.
std::vector<std::string> marker_names() {
  static const std::regex kMarker("<!-- checked: (.*) -->");
  std::vector<std::string> names;
  std::smatch match;
  for (const std::string& line : lines_of(readme())) {
    if (std::regex_match(line, match, kMarker)) names.push_back(match[1]);
  }
  return names;
}

// The README block `name` (see e2e::readme_block).
std::string block(std::string_view name) { return e2e::readme_block(name); }

// A command line of the README: its variable assignments, the program and its arguments.
struct CommandLine {
  std::vector<std::string> assignments;
  std::string program;
  std::vector<std::string> args;
};

CommandLine parse_command(const std::string& line) {
  CommandLine command;
  for (std::string& word : words_of(line)) {
    if (!command.program.empty()) {
      command.args.push_back(std::move(word));
    } else if (word.find('=') != std::string::npos) {
      command.assignments.push_back(std::move(word));
    } else {
      command.program = std::move(word);
    }
  }
  return command;
}

// `line` without a trailing "# comment" and the spaces before it.
std::string without_comment(const std::string& line) {
  std::string command = line.substr(0, line.find('#'));
  command.erase(command.find_last_not_of(' ') + 1);
  return command;
}

// The word after `option` in `args`, or "".
std::string value_of(const std::vector<std::string>& args, std::string_view option) {
  const auto at = std::find(args.begin(), args.end(), option);
  return at == args.end() || at + 1 == args.end() ? std::string() : *(at + 1);
}

// Runs `exe` with its standard error joined to its standard output, as a terminal shows them.
e2e::ExeResult run_joined(const std::string& exe, std::vector<std::string> args,
                          std::vector<std::string> env) {
  args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" 2>&1", exe});
  return e2e::run_exe("/bin/sh", {.args = std::move(args), .env = std::move(env)});
}

void make_executable(const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path; }

// Every marked block is one that a test here checks, and each is marked once.
TEST(ReadmeBlocks, EveryMarkedBlockIsChecked) {
  std::vector<std::string> marked = marker_names();
  std::vector<std::string> checked = kCheckedBlocks;
  std::sort(marked.begin(), marked.end());
  std::sort(checked.begin(), checked.end());
  EXPECT_EQ(marked, checked);
}

// The two commands are the scripts users and CI run: CI runs the test command (with build options
// of its own), and the suite command runs hardware_e2e of the stand-ins' build.
TEST(ReadmeCommands, AreTheScriptsUsersAndCiRun) {
  std::vector<std::string> commands;
  for (const std::string& line : lines_of(block("commands"))) {
    commands.push_back(without_comment(line));
  }
  ASSERT_EQ(commands, (std::vector<std::string>{"bash tools/run-suite.sh", "bash tools/test.sh"}));
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const e2e::ExeResult syntax = e2e::run_exe(
        "/bin/bash",
        {.args = {"-n", e2e::source_path(words_of(command)[1])}, .env = e2e::base_env()});
    EXPECT_EQ(syntax.exit_code, 0) << syntax.err;
  }
  static const std::regex kCiRunsTests(R"((^|\n)([A-Z_]+=("[^"]*"|[^ ]*) )*bash tools/test.sh\n)");
  EXPECT_TRUE(std::regex_search(e2e::read_text(e2e::source_path(".ci/run")), kCiRunsTests));
  const std::string run_suite = e2e::read_text(e2e::source_path("tools/run-suite.sh"));
  EXPECT_NE(run_suite.find(" -UNAVO_WORKSPACE_ROOT"), std::string::npos) << run_suite;
  EXPECT_NE(run_suite.find("\nexec -a BUILD/hardware_e2e \"$root/BUILD/hardware_e2e\" \"$@\"\n"),
            std::string::npos)
      << run_suite;
}

// The arguments tools/run-suite.sh gives hardware_e2e when it is given none.
std::vector<std::string> run_suite_default_args() {
  static const std::regex kDefault(R"(\nif \[ \$# -eq 0 \]; then set -- ([^;\n]*); fi\n)");
  const std::string script = e2e::read_text(e2e::source_path("tools/run-suite.sh"));
  std::smatch match;
  if (!std::regex_search(script, match, kDefault)) {
    ADD_FAILURE() << "no default arguments in tools/run-suite.sh:\n" << script;
    return {};
  }
  return words_of(match[1]);
}

// The main job's sample is what tools/run-suite.sh prints: its default arguments, which the README
// names, over the stand-ins, with the stand-ins' messages on standard error in between.
TEST(ReadmeCommands, SuiteOutputIsWhatRunSuiteShows) {
  const std::vector<std::string> args = run_suite_default_args();
  ASSERT_FALSE(args.empty());
  static const std::regex kNamed("without any it runs\\s+`([^`]*)`");
  std::smatch named;
  ASSERT_TRUE(std::regex_search(readme(), named, kNamed));
  EXPECT_EQ(words_of(named[1]), args);

  const e2e::ExeResult result =
      run_joined(e2e::build_path("hardware_e2e_stand_in"), args, e2e::base_env());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(mask_variable(result.out), mask_variable(block("suite-output")));
}

// The operator's run line runs what the build line builds, in the folder the configure line makes
// for the workspace; over the stand-ins it prints what the main job prints, so its options and
// time limit are accepted and every case runs once, one after another.
TEST(ReadmeOperatorRecipe, RunsTheDeviceBuildOfEveryCaseOneAfterAnother) {
  const std::vector<std::string> lines = lines_of(block("operator-recipe"));
  ASSERT_EQ(lines.size(), 3u) << block("operator-recipe");
  const CommandLine configure = parse_command(lines[0]);
  const CommandLine build = parse_command(lines[1]);
  const CommandLine run = parse_command(lines[2]);
  const std::string folder = value_of(configure.args, "-B");
  EXPECT_EQ(configure.program, "cmake");
  EXPECT_NE(std::find(configure.args.begin(), configure.args.end(),
                      "-DNAVO_WORKSPACE_ROOT=/path/to/navo-workspace"),
            configure.args.end())
      << lines[0];
  EXPECT_EQ(build.program, "cmake");
  EXPECT_EQ(value_of(build.args, "--build"), folder);
  EXPECT_EQ(value_of(build.args, "--target"), "hardware_e2e");
  EXPECT_EQ(run.program, folder + "/hardware_e2e");

  const e2e::ExeResult result =
      run_joined(e2e::build_path("hardware_e2e_stand_in"), run.args, env_with(run.assignments));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(mask_variable(result.out), mask_variable(block("suite-output")));
}

// Why this build's backtraces differ from the README's samples, or "". The samples show the
// default build (RelWithDebInfo by g++, no sanitizer); other builds inline other calls, and
// sanitizers add frames of their own.
std::string backtrace_build_difference() {
#if defined(__clang__)
  return "this is a clang build";
#else
  const std::string cache = e2e::read_text(e2e::build_path("CMakeCache.txt"));
  if (cache.find("\nCMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n") == std::string::npos) {
    return "this build is not RelWithDebInfo";
  }
  if (cache.find("\nNAVO_SANITIZE:STRING=\n") == std::string::npos) {
    return "this is a sanitizer build";
  }
  return {};
#endif
}

// The samples are the report of the host case whose runner exited with status 3, down to its last
// frame: the short backtrace, and the full one going on below it.
TEST(ReadmeBacktrace, SamplesAreTheReportOfAFailedHostRunner) {
  if (const std::string difference = backtrace_build_difference(); !difference.empty()) {
    GTEST_SKIP() << "the README's backtrace samples are of the default build, and " << difference;
  }
  // "$ COMMAND", "...", then the end of the report.
  const std::string sample = block("backtrace-short");
  ASSERT_TRUE(sample.starts_with("$ ")) << sample;
  const std::size_t command_end = sample.find('\n');
  ASSERT_EQ(sample.compare(command_end, 5, "\n...\n"), 0) << sample;
  const CommandLine command = parse_command(sample.substr(2, command_end - 2));
  const std::string report = sample.substr(command_end + 5);
  EXPECT_EQ(command.program, "BUILD/hardware_e2e");
  ASSERT_EQ(command.assignments, std::vector<std::string>{"NAVO_BACKTRACE=1"});

  struct Row {
    std::string setting;
    std::string report;
  };
  const Row rows[] = {{"NAVO_BACKTRACE=1", report},
                      {"NAVO_BACKTRACE=full", report + block("backtrace-full")}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting);
    const e2e::ExeResult result = e2e::run_exe(
        e2e::build_path("hardware_e2e_fake"),
        {.args = command.args, .env = env_with({row.setting, "FAKE_RUNNER_EXIT_HOST=3"})});
    EXPECT_EQ(result.exit_code, 101);
    // A line of its own, and the last of the report: a blank line follows.
    const std::string out = mask_variable(result.out);
    const std::string want = mask_variable(row.report);
    EXPECT_NE(out.find("\n" + want + "\n"), std::string::npos) << "the README shows:\n"
                                                               << want << "\nthe output is:\n"
                                                               << out;
  }
}

// Why the CI recipe cannot run here, or "".
std::string recipe_tools_missing() {
  const e2e::ExeResult found = e2e::run_exe(
      "/bin/sh", {.args = {"-c", "command -v xmllint && command -v jq"}, .env = e2e::base_env()});
  if (found.exit_code == 0) return {};
  return "the CI recipe runs xmllint and jq (apt-get install libxml2-utils jq, as "
         "tools/install-deps.sh does)";
}

// The reports of a run as the CI recipe makes them: each format's standard output and error.
// What a run leaves: the report files, and the job's log (standard output and error).
struct Reports {
  std::string junit, json, log_out, log_err;
};

Reports masked(Reports reports) {
  for (std::string* text : {&reports.junit, &reports.json, &reports.log_out, &reports.log_err}) {
    *text = mask_variable(std::move(*text));
  }
  return reports;
}

void expect_same_reports(const Reports& got, const Reports& want) {
  EXPECT_EQ(got.junit, want.junit);
  EXPECT_EQ(got.json, want.json);
  EXPECT_EQ(got.log_out, want.log_out);
  EXPECT_EQ(got.log_err, want.log_err);
}

// What `suite` writes when run by hand as the CI recipe runs it, with `env` added, in `dir`.
Reports direct_reports(const testing_support::ScratchDir& dir, const std::string& suite,
                       std::vector<std::string> env) {
  env.insert(
      env.end(),
      {"NAVO_BOOTSTRAP=1", "NAVO_RUNNER_TIMEOUT=600", "NAVO_CAPTURE_RUNNER_OUTPUT=1",
       "NAVO_REPORT_JUNIT=" + (dir / "direct.xml"), "NAVO_REPORT_JSON=" + (dir / "direct.jsonl")});
  const e2e::ExeResult run =
      e2e::run_exe(suite, {.args = {"--include-ignored", "--test-threads", "1", "-Z",
                                    "unstable-options", "--report-time"},
                           .env = env_with(env)});
  return {e2e::read_text(dir / "direct.xml"), e2e::read_text(dir / "direct.jsonl"), run.out,
          run.err};
}

// Runs the README's CI recipe in `dir`, whose BUILD/hardware_e2e the caller made, with `env`
// added; gives how it ended, and the reports it left.
e2e::ExeResult run_ci_recipe(const testing_support::ScratchDir& dir, std::vector<std::string> env,
                             Reports& reports) {
  dir.write_file("recipe.sh", block("ci-recipe"));
  const e2e::ExeResult result = e2e::run_exe(
      "/bin/bash", {.args = {"-c", "cd \"$1\" && exec bash recipe.sh", "bash", dir.path()},
                    .env = env_with(std::move(env))});
  reports = {e2e::read_text(dir / "reports/hardware_e2e.xml"),
             e2e::read_text(dir / "reports/hardware_e2e.jsonl"), result.out, result.err};
  return result;
}

// Over real suites the recipe's one run leaves the report files and the log as a run by hand
// does, and ends with the suite's status; what a runner executable prints is its test's captured
// output, never in the way.
TEST(ReadmeCiRecipe, EndsWithTheTestsStatusUnlessAReportIsMalformed) {
  if (const std::string missing = recipe_tools_missing(); !missing.empty()) GTEST_SKIP() << missing;
  struct Row {
    std::string_view name;
    std::string suite;
    std::vector<std::string> env;
    int want_exit;
  };
  const Row rows[] = {
      {"every case passes", e2e::build_path("hardware_e2e_stand_in"), {}, 0},
      {"the host case fails",
       e2e::build_path("hardware_e2e_fake"),
       {"FAKE_RUNNER_EXIT_HOST=3"},
       101},
      {"a runner executable prints on standard output and fails",
       e2e::build_path("hardware_e2e_fake"),
       {"FAKE_RUNNER_STDOUT_HOST=printed by the runner\n", "FAKE_RUNNER_EXIT_HOST=3"},
       101},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const testing_support::ScratchDir dir("readme_ci_recipe");
    std::filesystem::create_directories(dir / "BUILD");
    std::filesystem::create_symlink(row.suite, dir / "BUILD/hardware_e2e");
    Reports reports;
    const e2e::ExeResult result = run_ci_recipe(dir, row.env, reports);
    EXPECT_EQ(result.exit_code, row.want_exit) << result.err;
    EXPECT_NE(reports.log_out.find("test result: "), std::string::npos) << reports.log_out;
    expect_same_reports(masked(reports), masked(direct_reports(dir, row.suite, row.env)));
  }
}

// A report file that is cut short or empty fails the recipe, even when the suite ended with
// status 0.
TEST(ReadmeCiRecipe, FailsOnAReportCutShortOrEmpty) {
  if (const std::string missing = recipe_tools_missing(); !missing.empty()) GTEST_SKIP() << missing;
  const testing_support::ScratchDir direct("readme_ci_recipe_direct");
  const Reports whole = direct_reports(direct, e2e::build_path("hardware_e2e_stand_in"), {});
  const std::string& xml = whole.junit;
  const std::string& json = whole.json;
  ASSERT_TRUE(xml.ends_with(">\n")) << xml;
  ASSERT_TRUE(json.ends_with("\n")) << json;
  const std::string json_but_last_line = json.substr(0, json.rfind('\n', json.size() - 2) + 1);
  struct Row {
    std::string_view name;
    std::string junit, json;
    int want_exit;
  };
  const Row rows[] = {
      {"whole reports", xml, json, 0},
      {"JUnit document cut in half", xml.substr(0, xml.size() / 2), json, 1},
      {"JUnit document cut inside its last tag", xml.substr(0, xml.rfind('>')), json, 1},
      {"empty JUnit document", "", json, 1},
      {"JSON stream cut after a line", xml, json_but_last_line, 1},
      {"JSON stream cut inside its last line", xml, json.substr(0, json.size() - 10), 1},
      {"empty JSON stream", xml, "", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const testing_support::ScratchDir dir("readme_ci_recipe");
    const std::string junit = dir.write_file("given.xml", row.junit);
    const std::string events = dir.write_file("given.jsonl", row.json);
    // A suite that writes the given files where the variables say, and ends with status 0.
    const std::string suite = dir.write_file(
        "BUILD/hardware_e2e", "#!/bin/sh\ncat '" + junit + "' > \"$NAVO_REPORT_JUNIT\"\ncat '" +
                                  events + "' > \"$NAVO_REPORT_JSON\"\necho 'test result: ok.'\n");
    make_executable(suite);
    Reports reports;
    const e2e::ExeResult result = run_ci_recipe(dir, {}, reports);
    EXPECT_EQ(result.exit_code, row.want_exit) << result.err;
    expect_same_reports(reports, {row.junit, row.json, "test result: ok.\n", result.err});
  }
}

// The lab recipe over the lab's device file, in a folder whose BUILD-device is a CTest test
// directory of the stand-in suite's scenarios: both runs pass, CTest's JUnit document has the four
// scenarios, and the stand-ins held the file's two devices, never one twice at once.
// tools/check-readme-recipes.sh runs it over a device build too.
TEST(ReadmeLabRecipe, RunsTheScenariosOverTheDevicesOfItsFile) {
  const testing_support::ScratchDir dir("readme_lab");
  dir.write_file("lab.json", block("lab-devices"));
  dir.write_file("BUILD-device/CTestTestfile.cmake",
                 "include(\"" + e2e::build_path("ctest-lab/CTestTestfile.cmake") + "\")\n");
  dir.write_file("recipe.sh", block("lab-recipe"));
  const e2e::ExeResult result = e2e::run_exe(
      "/bin/bash", {.args = {"-c", "cd \"$1\" && exec bash -e recipe.sh", "bash", dir.path()},
                    .env = env_with({"NAVO_SIMULATED_V410_DIR=" + (dir / "devices"),
                                     "NAVO_DEVICE_LOCK_DIR=" + dir.path()})});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  const std::string passed = "100% tests passed, 0 tests failed out of 4\n";
  const std::size_t first = result.out.find(passed);
  EXPECT_NE(first, std::string::npos) << result.out;
  EXPECT_NE(result.out.find(passed, first + 1), std::string::npos) << result.out;
  EXPECT_NE(e2e::read_text(dir / "ctest-junit.xml").find("tests=\"4\""), std::string::npos);
  std::map<std::string, int> holds;
  std::istringstream log(e2e::read_text(dir / "devices/holds.log"));
  for (std::string line; std::getline(log, line);) ++holds[line.substr(0, line.find(' '))];
  EXPECT_EQ(holds.size(), 2u);
  EXPECT_EQ(holds["0"] + holds["1"], 8);
}

// The Bazel snippet and its script are what tests/e2e/bazel_e2e_test.cc runs under Bazel (it
// skips where Bazel is missing); here, everywhere, the script runs the suite as the lab recipe
// does, and the snippet is the sh_test that runs the script, sharded.
TEST(ReadmeBazel, TheSnippetShardsTheScriptThatRunsTheDeviceBuildsSuite) {
  const std::string rule = block("bazel-build");
  for (const char* part :
       {"sh_test(\n", "    name = \"hardware_e2e\",\n", "    srcs = [\"hardware_e2e.sh\"],\n",
        "    shard_count = 4,\n", "    tags = [\"external\", \"manual\"],\n"}) {
    EXPECT_NE(rule.find(part), std::string::npos) << part;
  }
  const std::vector<std::string> lines = lines_of(block("bazel-script"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "#!/bin/sh");
  const CommandLine command = parse_command(lines.back());
  EXPECT_EQ(command.program, "exec");
  EXPECT_EQ(command.args, (std::vector<std::string>{"/path/to/BUILD-device/hardware_e2e",
                                                    "--include-ignored", "--test-threads", "1"}));
}

// The Slurm blocks are what tests/e2e/slurm_e2e_test.cc runs on a real cluster (it skips where
// Slurm is missing); here, everywhere, they name the files the repository ships.
TEST(ReadmeSlurm, TheBlocksNameTheShippedPrologAndArrayJob) {
  const std::string conf = block("slurm-conf");
  EXPECT_NE(conf.find("TaskProlog=/path/to/navo-runtime-e2e/tools/slurm/task-prolog\n"),
            std::string::npos)
      << conf;
  EXPECT_NE(block("slurm-submit").find(" tools/slurm/hardware_e2e.sbatch\n"), std::string::npos);
  for (const char* file :
       {"tools/slurm/task-prolog", "tools/slurm/hardware_e2e.sbatch", "tools/slurm/srun-suite"}) {
    EXPECT_EQ(::access(e2e::source_path(file).c_str(), X_OK), 0) << file;
  }
}

}  // namespace
