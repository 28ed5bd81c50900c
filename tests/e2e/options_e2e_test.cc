// The command line as a user meets it: help, every rejection, the gate, bad environment settings
// and the shuffled start order, through the built hardware_e2e.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_exe.h"
#include "tests/support/scratch_dir.h"

namespace {

using Strings = std::vector<std::string>;

// Starts with a space because it is appended straight to the flag, option or format a message
// names, as in `The "json" format` + channel_gate. The rejection of `-Z` itself has a shorter
// ending and is spelled out in its own row.
const std::string channel_gate =
    " is only accepted on the development channel with -Z unstable-options";

std::string exe() { return e2e::build_path("hardware_e2e_stand_in"); }

// `extra_env` goes after the base environment, so a test lists only the variables it is about. The
// exit status is not checked here; each caller must do that.
e2e::ExeResult run(const Strings& args, const Strings& extra_env = {}) {
  Strings env = e2e::base_env();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return e2e::run_exe(exe(), {.args = args, .env = env});
}

// The golden help names the program "hardware_e2e"; the tests run the suite by its full path.
std::string expected_help() {
  std::string help = e2e::read_text(e2e::source_path("tests/fixtures/help.txt"));
  const std::string usage = "Usage: hardware_e2e ";
  // `rfind` with position 0 can match only at the very start. The replacement below cuts that many
  // characters without looking, so a fixture with another first line is reported here first.
  EXPECT_EQ(help.rfind(usage, 0), 0u);
  return help.replace(0, usage.size(), "Usage: " + exe() + " ");
}

// A failure report of the main thread with its thread id and source position masked.
std::string masked_report(const std::string& text) {
  // The path stops at the first colon, so `options.cc:120:7:` becomes `options.cc:{L}:{C}:` and
  // keeps the file name. Edits that only move code within the reporting file therefore don't break
  // the comparison.
  static const std::regex position(R"(panicked at ([^:\n]+):[0-9]+:[0-9]+:)");
  return std::regex_replace(e2e::mask_variable(text), position, "panicked at $1:{L}:{C}:");
}

// The text must equal the whole of standard error, including the blank line at its start and the
// line feed at its end. The source path is fixed, so raising these errors from another file
// changes the expected report.
std::string main_thread_report(const std::string& message) {
  return "\nthread 'main' ({TID}) panicked at test_runner/command_line/options.cc:{L}:{C}:\n" +
         message +
         "\nnote: run with `NAVO_BACKTRACE=1` environment variable to display a backtrace\n";
}

// The names of the pretty report's test lines, in the order written.
Strings test_line_names(const std::string& out) {
  // `multiline` lets `^` match after every line feed, not just at the start of the output. The
  // summary `test result: ok.` is not taken for a test, since ` ... ` must follow the name.
  static const std::regex line(R"(^test (\S+) \.\.\. )", std::regex::multiline);
  Strings names;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

TEST(CommandLineE2e, HelpIsPrintedAndEndsTheProcess) {
  const std::string help = expected_help();
  // Help wins over checks of values: `--test-threads 0` still prints it. It does not win over
  // parsing, as `--help --nope` is rejected in the next test. The rows also cover a shortened long
  // option, bundled short ones and a free argument before `-h`.
  const Strings rows[] = {{"--help"},
                          {"-h"},
                          {"--h"},
                          {"-qh"},
                          {"--help", "--test-threads", "0"},
                          {"list", "-h", "--format", "json"}};
  for (const Strings& args : rows) {
    SCOPED_TRACE(args.front());
    const auto result = run(args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, help);
    EXPECT_EQ(result.err, "");
  }
}

TEST(CommandLineE2e, RejectedCommandLineWritesOneErrorLine) {
  struct Row {
    Strings args;
    Strings env;
    std::string message;
  };
  // Some rows depend on the order of checks. `--test-threads --list` takes `--list` as the value,
  // so the complaint is about a digit, not a missing argument. 18446744073709551616 is 2^64, one
  // more than 64 bits hold. `+0` parses as a number and so gets the message for zero. `-Z stable`
  // needs the variable set, or the channel message would come first.
  const Row rows[] = {
      {{"--help", "--nope"}, {}, "Unrecognized option: 'nope'"},
      {{"-qx"}, {}, "Unrecognized option: 'x'"},
      {{"--list=yes"}, {}, "Option 'list' does not take an argument"},
      {{"--test-threads"}, {}, "Argument to option 'test-threads' missing"},
      {{"-h", "-h"}, {}, "Option 'help' given more than once"},
      {{"-q", "-q"}, {}, "Option 'quiet' given more than once"},
      {{"-Z", "unstable-options", "--format", "json"},
       {},
       "the option `Z` is only accepted on the development channel"},
      {{"-Z", "stable"}, {"NAVO_BOOTSTRAP="}, "Unrecognized option to `Z`"},
      {{"--fail-fast"}, {}, "The \"fail-fast\" flag" + channel_gate},
      {{"--ensure-time", "--force-run-in-process"},
       {},
       "The \"force-run-in-process\" flag" + channel_gate},
      {{"--shuffle-seed", "1"}, {}, "The \"shuffle-seed\" option" + channel_gate},
      {{"-Zunstable-options", "--shuffle-seed", "+"},
       {"NAVO_BOOTSTRAP=1"},
       "argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
      {{"--ignored", "--include-ignored"},
       {},
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--test-threads", "--list"},
       {},
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads="},
       {},
       "argument for --test-threads must be a number > 0 (error: cannot parse integer from empty "
       "string)"},
      {{"--test-threads", "18446744073709551616"},
       {},
       "argument for --test-threads must be a number > 0 (error: number too large to fit in "
       "target type)"},
      {{"--test-threads", "+0"}, {}, "argument for --test-threads must not be 0"},
      {{"--color", "Always"},
       {},
       "argument for --color must be auto, always, or never (was Always)"},
      {{"--format", "json"}, {}, "The \"json\" format" + channel_gate},
      {{"--format", "junit"}, {}, "The \"junit\" format" + channel_gate},
      {{"--format", "xml"},
       {},
       "argument for --format must be pretty, terse, json or junit (was xml)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    const auto result = run(row.args, row.env);
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(result.out, "");
    // Comparing the whole text also shows that nothing else, such as a usage hint, follows the
    // error.
    EXPECT_EQ(result.err, "error: " + row.message + "\n");
  }
}

TEST(CommandLineE2e, BootstrapVariableOpensTheGateEvenWhenEmpty) {
  const auto result =
      run({"-Z", "unstable-options", "--format", "json", "--list"}, {"NAVO_BOOTSTRAP="});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  // Only the first character is checked: it tells JSON from the plain listing.
  EXPECT_EQ(result.out.rfind('{', 0), 0u) << result.out;
}

TEST(CommandLineE2e, BadEnvironmentSettingFailsOnTheMainThread) {
  struct Row {
    Strings args;
    Strings env;
    std::string message;
  };
  // The value is split at the first comma only, so `500,1000,3` leaves `1000,3` as the second
  // number, while `2000` has no second part at all. `0x10` is refused because hexadecimal is not
  // read. In the second row both numbers parse, but the warn time 2000 exceeds the critical 1000.
  const Row rows[] = {
      {{"-Zunstable-options"},
       {"NAVO_BOOTSTRAP=", "NAVO_TEST_SHUFFLE_SEED=0x10"},
       "NAVO_TEST_SHUFFLE_SEED is `0x10`, should be a number."},
      {{"-Zunstable-options", "--report-time"},
       {"NAVO_BOOTSTRAP=", "NAVO_TEST_TIME_INTEGRATION=2000,1000"},
       "Test execution warn time should be less or equal to the critical time"},
      {{"-Zunstable-options", "--ensure-time"},
       {"NAVO_BOOTSTRAP=", "NAVO_TEST_TIME_INTEGRATION=2000"},
       "Duration variable NAVO_TEST_TIME_INTEGRATION expected to have 2 numbers separated by "
       "comma, but got 2000"},
      {{"-Zunstable-options", "--report-time"},
       {"NAVO_BOOTSTRAP=", "NAVO_TEST_TIME_UNIT=500,1000,3"},
       "Duration value in variable NAVO_TEST_TIME_UNIT is expected to be a number, but got "
       "1000,3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    const auto result = run(row.args, row.env);
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(result.out, "");
    // Unlike a rejected command line, these end in a panic report instead of an `error: ` line,
    // though the status is 101 in both cases.
    EXPECT_EQ(masked_report(result.err), main_thread_report(row.message));
  }
}

TEST(CommandLineE2e, SettingsNotAskedForAreNotRead) {
  const Strings bad_times = {"NAVO_TEST_TIME_INTEGRATION=2000,1000", "NAVO_TEST_TIME_UNIT=x"};
  struct Row {
    const char* name;
    Strings args;
    Strings env;
  };
  // The second row leaves out the shuffle variables, because an open gate is enough for a bad seed
  // to fail the run, as the test above shows.
  const Row rows[] = {
      {"gate closed: no shuffle or time variable is read",
       {},
       {"NAVO_TEST_SHUFFLE_SEED=x", "NAVO_TEST_SHUFFLE=1", bad_times[0], bad_times[1]}},
      {"gate open: time variables wait for the time options",
       {"-Zunstable-options"},
       {"NAVO_BOOTSTRAP=", bad_times[0], bad_times[1]}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = run(row.args, row.env);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    // The line feed right after `tests` matters: a shuffled run would add its seed there, so this
    // also shows that NAVO_TEST_SHUFFLE=1 had no effect.
    EXPECT_NE(result.out.find("\nrunning 4 tests\n"), std::string::npos) << result.out;
  }
}

TEST(CommandLineE2e, LogfileWarningHasNoLineEnd) {
  const testing_support::ScratchDir dir("options_e2e");
  const std::string path = dir / "out.log";
  const auto result = run({"--logfile", path});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "warning: `--logfile` is deprecated");
}

TEST(CommandLineE2e, SeedGivesTheStartOrder) {
  const std::string compute = "generated_compute_exchange_graph_runs_end_to_end";
  const std::string host = "generated_host_exchange_graph_runs_end_to_end";
  const std::string multi = "generated_multi_epoch_host_exchange_runs_end_to_end";
  const std::string remote = "generated_remote_tile_d2h_runs_end_to_end";
  struct Row {
    Strings args;
    Strings env;
    std::string running;
    Strings order;
  };
  // The last two rows show that filtering comes before shuffling. Dropping `remote` from the first
  // row's order would leave host, compute, multi, but seed 1 over three tests gives compute,
  // multi, host. With `--exact`, `remote` is no test's full name, so nothing is skipped and the
  // first row's order returns. `+42` is reported as the parsed number 42.
  const Row rows[] = {
      {{"--shuffle-seed", "1"},
       {},
       "running 4 tests (shuffle seed: 1)",
       {host, compute, multi, remote}},
      {{"--shuffle-seed=0"},
       {},
       "running 4 tests (shuffle seed: 0)",
       {remote, multi, compute, host}},
      {{},
       {"NAVO_TEST_SHUFFLE_SEED=+42"},
       "running 4 tests (shuffle seed: 42)",
       {remote, host, compute, multi}},
      {{"--shuffle-seed", "1", "--skip", "remote"},
       {},
       "running 3 tests (shuffle seed: 1)",
       {compute, multi, host}},
      {{"--shuffle-seed", "1", "--skip", "remote", "--exact"},
       {},
       "running 4 tests (shuffle seed: 1)",
       {host, compute, multi, remote}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.running);
    // With one test thread the tests run one after another, so the order of the report's lines is
    // the start order.
    Strings args = {"-Zunstable-options", "--test-threads", "1"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Strings env = row.env;
    env.push_back("NAVO_BOOTSTRAP=");
    const auto result = run(args, env);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find("\n" + row.running + "\n"), std::string::npos) << result.out;
    EXPECT_EQ(test_line_names(result.out), row.order);
  }
}

TEST(CommandLineE2e, TimeBasedShuffleCanBeRepeatedWithItsSeed) {
  const auto shuffled =
      run({"-Zunstable-options", "--shuffle", "--test-threads", "1"}, {"NAVO_BOOTSTRAP="});
  ASSERT_EQ(shuffled.exit_code, 0);
  // The match keeps iterators into `shuffled.out`, so that string must stay alive and unchanged
  // until `seed[1]` has been read.
  std::smatch seed;
  ASSERT_TRUE(std::regex_search(shuffled.out, seed,
                                std::regex(R"(running 4 tests \(shuffle seed: ([0-9]+)\))")))
      << shuffled.out;
  const auto repeated =
      run({"-Zunstable-options", "--shuffle-seed", seed[1].str(), "--test-threads", "1"},
          {"NAVO_BOOTSTRAP="});
  EXPECT_EQ(test_line_names(repeated.out), test_line_names(shuffled.out));
  // Without this, two outputs with no recognised test lines would compare equal and the test would
  // pass on nothing.
  EXPECT_EQ(test_line_names(shuffled.out).size(), 4u);
}

}  // namespace
