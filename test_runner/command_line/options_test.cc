/*
 * Checks parse_options from the outside with tables of command lines and environments. Accepted
 * lines are compared with a default RunOptions that the row has edited, so an unexpected change in
 * a field the row does not mention also shows. Rejected lines are compared by their whole message,
 * and many of them hold two faults at once to pin which check runs first. Environment settings
 * that raise instead of returning an Error go through a helper that catches the failure. The
 * remaining tests cover help, argument 0, the logfile warning and the default time thresholds.
 */
#include "test_runner/command_line/options.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_runner/capture/failure.h"
#include "test_runner/command_line/help_text.h"

namespace test_runner {
namespace {

using Args = std::vector<std::string>;

// The entry that lets -Z be accepted. Rows that need an open gate combine it with
// `unstable-options`, since neither is enough alone.
const std::pair<std::string, std::string> bootstrap_set{"NAVO_BOOTSTRAP", ""};

// Puts a program path in front, so the rows list only real arguments. `args` is a local copy that
// dies on return, which is fine because the parsed result owns its strings.
Result<ParsedCommandLine> parse(Args args, const Environment& env = {}) {
  args.insert(args.begin(), "hardware_e2e");
  return parse_options(args, env);
}

// The message of the failure that parsing raises, or "" when it raises none.
std::string raised_message(const Args& args, const Environment& env) {
  // Only TestFailure is caught; another exception type would escape and fail the test. An Error
  // that is returned, not raised, is dropped here and gives the empty text, so the caller's
  // comparison with a real message fails.
  try {
    (void)parse(args, env);
  } catch (const TestFailure& failure) {
    return failure.message();
  }
  return "";
}

// Compares member by member, as RunOptions defines no equality. A new member must be added here,
// or the accept tables will not notice when it is wrong.
void expect_same(const RunOptions& got, const RunOptions& want) {
  EXPECT_EQ(got.list, want.list);
  EXPECT_EQ(got.filters, want.filters);
  EXPECT_EQ(got.exact, want.exact);
  EXPECT_EQ(got.skip, want.skip);
  EXPECT_EQ(got.exclude_expected_failures, want.exclude_expected_failures);
  EXPECT_EQ(got.ignored_mode, want.ignored_mode);
  EXPECT_EQ(got.run_tests, want.run_tests);
  EXPECT_EQ(got.run_benchmarks, want.run_benchmarks);
  EXPECT_EQ(got.force_in_process, want.force_in_process);
  EXPECT_EQ(got.fail_fast, want.fail_fast);
  EXPECT_EQ(got.no_capture, want.no_capture);
  EXPECT_EQ(got.test_threads, want.test_threads);
  EXPECT_EQ(got.log_file, want.log_file);
  EXPECT_EQ(got.color, want.color);
  EXPECT_EQ(got.format, want.format);
  EXPECT_EQ(got.show_output, want.show_output);
  // Must be an ASSERT, because the block below dereferences both optionals after testing just one.
  // On a mismatch it leaves this helper, and the shuffle fields are then not compared.
  ASSERT_EQ(got.time_report.has_value(), want.time_report.has_value());
  if (got.time_report) {
    EXPECT_EQ(got.time_report->ensure_time, want.time_report->ensure_time);
    // Goes through thresholds() to cover its mapping as well. Unknown is left out because its pair
    // does not depend on the report.
    for (const TestKind kind : {TestKind::Unit, TestKind::Integration, TestKind::Doc}) {
      EXPECT_EQ(got.time_report->thresholds(kind).warn, want.time_report->thresholds(kind).warn);
      EXPECT_EQ(got.time_report->thresholds(kind).critical,
                want.time_report->thresholds(kind).critical);
    }
  }
  EXPECT_EQ(got.shuffle, want.shuffle);
  EXPECT_EQ(got.shuffle_seed, want.shuffle_seed);
}

// One accepted command line. `want` states only the differences from the defaults, so an empty
// function means that the line changes nothing.
struct AcceptRow {
  const char* name;
  Args args;
  Environment env;
  std::function<void(RunOptions&)> want;  // changes the defaults into the expected options
};

void check_accepts(const AcceptRow& row) {
  // Adds the row's name to a failure message, since the assertions are shared by all rows.
  SCOPED_TRACE(row.name);
  const auto parsed = parse(row.args, row.env);
  // An ASSERT ends only this helper, so the caller's loop still goes on to the next row. It also
  // protects the dereferences that follow.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_FALSE(parsed->help);
  RunOptions want;
  // `want` begins as a fresh default and the row edits it in place, before the full comparison.
  row.want(want);
  expect_same(parsed->options, want);
}

// Covers how the arguments are split up, using settings only as evidence of what the scanner
// understood.
TEST(ParseOptions, ScansFreeArgumentsAndValues) {
  const AcceptRow rows[] = {
      {"no arguments give the defaults", {}, {}, [](RunOptions&) {}},
      {"free arguments anywhere, options after them",
       {"a", "--list", "", "-", "b"},
       {},
       [](RunOptions& o) {
         // The empty argument and the lone `-` are ordinary filters. Taking --list out of the
         // middle leaves the order of the others intact.
         o.filters = {"a", "", "-", "b"};
         o.list = true;
       }},
      {"everything after -- is free",
       {"x", "--", "--list", "-q", "--"},
       {},
       [](RunOptions& o) {
         // Only the first `--` is a separator. The second one comes after it and is therefore kept
         // as a filter.
         o.filters = {"x", "--list", "-q", "--"};
       }},
      {"a value is the next argument, whatever it is",
       {"--skip", "--list", "--logfile", "--", "-q"},
       {},
       [](RunOptions& o) {
         // --skip takes the next argument unseen, so `--list` becomes its value and options.list
         // stays false.
         o.skip = {"--list"};
         // Here `--` is the value of --logfile and does not end the options, which the next
         // expectation proves: `-q` is still read as an option.
         o.log_file = "--";
         o.format = ReportFormat::Terse;
       }},
      {"attached values, empty ones and '=' inside",
       {"--skip=", "--skip=a=b", "--skip", "c", "--logfile="},
       {},
       [](RunOptions& o) {
         // The name ends at the first `=`, so the value of `--skip=a=b` is `a=b`. An attached
         // empty value is kept as an entry and does not make the scanner take the next argument.
         o.skip = {"", "a=b", "c"};
         // An empty path differs from no path: the optional holds a value.
         o.log_file = "";
       }},
      {"--test-threads=4", {"--test-threads=4"}, {}, [](RunOptions& o) { o.test_threads = 4; }},
      {"--test-threads 4", {"--test-threads", "4"}, {}, [](RunOptions& o) { o.test_threads = 4; }},
      {"--test-threads +4",
       {"--test-threads", "+4"},
       {},
       [](RunOptions& o) { o.test_threads = 4; }},
      {"letter group with a value in the rest",
       {"-qZunstable-options", "--format", "json"},
       {bootstrap_set},
       [](RunOptions& o) { o.format = ReportFormat::Json; }},
      {"letter group whose last letter takes the next argument",
       {"-qZ", "unstable-options", "--shuffle"},
       {bootstrap_set},
       [](RunOptions& o) {
         // In `-qZ` the Z has nothing left in its group, so it takes the next argument as its
         // value. The q before it still counts and gives Terse.
         o.format = ReportFormat::Terse;
         o.shuffle = true;
       }},
      {"one-letter long names are letters",
       {"--q", "--Z=unstable-options", "--format=junit"},
       {bootstrap_set},
       [](RunOptions& o) { o.format = ReportFormat::Junit; }},
      {"both no-capture spellings together",
       {"--nocapture", "--no-capture"},
       {},
       [](RunOptions& o) { o.no_capture = true; }},
  };
  for (const AcceptRow& row : rows) check_accepts(row);
}

// Covers what the options mean once scanned: defaults, precedence between options, and the
// settings behind the gate.
TEST(ParseOptions, DerivesSettings) {
  // The last row gives 18446744073709551615, the largest 64-bit unsigned value, to show that the
  // full range of seeds is accepted. It expects options.shuffle to stay false, since only the seed
  // is recorded.
  const AcceptRow rows[] = {
      {"-q gives terse", {"-q"}, {}, [](RunOptions& o) { o.format = ReportFormat::Terse; }},
      {"--format wins over -q", {"-q", "--format", "pretty"}, {}, [](RunOptions&) {}},
      {"--format terse",
       {"--format", "terse"},
       {},
       [](RunOptions& o) { o.format = ReportFormat::Terse; }},
      {"--color always",
       {"--color", "always"},
       {},
       [](RunOptions& o) { o.color = ColorMode::Always; }},
      {"--color never", {"--color=never"}, {}, [](RunOptions& o) { o.color = ColorMode::Never; }},
      {"--color auto", {"--color=auto"}, {}, [](RunOptions&) {}},
      {"--ignored", {"--ignored"}, {}, [](RunOptions& o) { o.ignored_mode = IgnoredMode::Only; }},
      {"--include-ignored",
       {"--include-ignored"},
       {},
       [](RunOptions& o) { o.ignored_mode = IgnoredMode::Include; }},
      {"--bench alone runs no plain tests",
       {"--bench"},
       {},
       [](RunOptions& o) {
         // --bench switches benchmarks on and plain tests off. The row after this one adds --test
         // and expects run_tests to keep its default of true.
         o.run_benchmarks = true;
         o.run_tests = false;
       }},
      {"--bench --test", {"--test", "--bench"}, {}, [](RunOptions& o) { o.run_benchmarks = true; }},
      {"--test alone", {"--test"}, {}, [](RunOptions&) {}},
      {"plain flags",
       {"--exact", "--show-output", "--list"},
       {},
       [](RunOptions& o) {
         o.exact = true;
         o.show_output = true;
         o.list = true;
       }},
      {"gated flags with the gate open",
       {"-Zunstable-options", "--force-run-in-process", "--exclude-should-panic", "--fail-fast"},
       {bootstrap_set},
       [](RunOptions& o) {
         // All three flags would be rejected with a closed gate; here they must reach their
         // fields.
         o.force_in_process = true;
         o.exclude_expected_failures = true;
         o.fail_fast = true;
       }},
      {"--report-time keeps default thresholds",
       {"-Zunstable-options", "--report-time"},
       {bootstrap_set},
       [](RunOptions& o) { o.time_report = TimeReport{}; }},
      {"--ensure-time with thresholds from the environment",
       {"-Zunstable-options", "--ensure-time"},
       {bootstrap_set, {"NAVO_TEST_TIME_UNIT", "1,2"}, {"NAVO_TEST_TIME_DOC", "+7,007"}},
       [](RunOptions& o) {
         // Begins with the default report, so the integration thresholds, whose variable is not
         // set, are expected to stay at 500 ms and 1000 ms.
         o.time_report = TimeReport{};
         o.time_report->ensure_time = true;
         o.time_report->unit = {std::chrono::milliseconds(1), std::chrono::milliseconds(2)};
         // From `+7,007`: a plus sign and leading zeros are accepted, and a warn time equal to the
         // critical time is allowed.
         o.time_report->doc = {std::chrono::milliseconds(7), std::chrono::milliseconds(7)};
       }},
      {"--shuffle-seed shuffles without --shuffle",
       {"-Zunstable-options", "--shuffle-seed", "18446744073709551615"},
       {bootstrap_set},
       [](RunOptions& o) { o.shuffle_seed = 18446744073709551615ULL; }},
  };
  for (const AcceptRow& row : rows) check_accepts(row);
}

// Pins when each variable is consulted. Where a variable must stay unread, most rows give it a
// malformed value, because reading it would raise a failure and break the row.
TEST(ParseOptions, ReadsSwitchVariablesOnlyWhenTheySpeak) {
  // The byte 0xff occurs in no valid UTF-8 text, so this value stands for a variable that cannot
  // be read as text.
  const std::string invalid = "\xff";
  // For the no-capture switch, `0` means off, while other readable text turns it on, even `false`.
  // The command line comes first: `--nocapture` holds although the variable says `0`, and
  // `--shuffle-seed=3` hides a malformed seed variable.
  const AcceptRow rows[] = {
      {"no-capture 0 keeps capture", {}, {{"NAVO_TEST_NOCAPTURE", "0"}}, [](RunOptions&) {}},
      {"no-capture empty",
       {},
       {{"NAVO_TEST_NOCAPTURE", ""}},
       [](RunOptions& o) { o.no_capture = true; }},
      {"no-capture false",
       {},
       {{"NAVO_TEST_NOCAPTURE", "false"}},
       [](RunOptions& o) { o.no_capture = true; }},
      {"no-capture not valid UTF-8 is absent",
       {},
       {{"NAVO_TEST_NOCAPTURE", invalid}},
       [](RunOptions&) {}},
      {"--nocapture wins over the variable",
       {"--nocapture"},
       {{"NAVO_TEST_NOCAPTURE", "0"}},
       [](RunOptions& o) { o.no_capture = true; }},
      {"shuffle variable with the gate closed is not read",
       {},
       {{"NAVO_TEST_SHUFFLE", "1"}},
       [](RunOptions&) {}},
      {"shuffle variable with the gate open",
       {"-Zunstable-options"},
       {bootstrap_set, {"NAVO_TEST_SHUFFLE", ""}},
       [](RunOptions& o) { o.shuffle = true; }},
      {"shuffle variable 0",
       {"-Zunstable-options"},
       {bootstrap_set, {"NAVO_TEST_SHUFFLE", "0"}},
       [](RunOptions&) {}},
      {"seed variable with the gate closed is not read",
       {},
       {{"NAVO_TEST_SHUFFLE_SEED", "bad"}},
       [](RunOptions&) {}},
      {"seed variable with the gate open",
       {"-Zunstable-options"},
       {bootstrap_set, {"NAVO_TEST_SHUFFLE_SEED", "+42"}},
       [](RunOptions& o) { o.shuffle_seed = 42; }},
      {"--shuffle-seed wins over the seed variable",
       {"-Zunstable-options", "--shuffle-seed=3"},
       {bootstrap_set, {"NAVO_TEST_SHUFFLE_SEED", "bad"}},
       [](RunOptions& o) { o.shuffle_seed = 3; }},
      {"time variables are not read without the time options",
       {},
       {{"NAVO_TEST_TIME_INTEGRATION", "2000,1000"}, {"NAVO_TEST_TIME_UNIT", "x"}},
       [](RunOptions&) {}},
  };
  for (const AcceptRow& row : rows) check_accepts(row);
}

// Each row expects exactly one message, so a line with several faults fixes the order of the
// checks. Moving a step in options.cc can break rows here even if every single check still works.
TEST(ParseOptions, RejectsWithTheFirstErrorInItsOrder) {
  struct Row {
    Args args;
    Environment env;
    std::string message;
  };
  // The common tail of the gate messages; what precedes it names the flag, option or format.
  const std::string gate = " is only accepted on the development channel with -Z unstable-options";
  // Also expected when --ensure-time and --fail-fast come earlier on the line, because the gated
  // flags are checked in a fixed order.
  const std::string force = "The \"force-run-in-process\" flag" + gate;
  // Wins over --shuffle and over the conflict of the ignored options, since the gated flags are
  // checked before the other settings are derived.
  const std::string fail_fast = "The \"fail-fast\" flag" + gate;
  // Expected as well for `--shuffle-seed x --shuffle`: the closed gate is reported for --shuffle
  // first, and the bad seed is never parsed.
  const std::string shuffle = "The \"shuffle\" flag" + gate;
  // Reported ahead of `--test-threads 0`, whose check comes later, but behind a gated flag.
  const std::string exclusive =
      "the options --include-ignored and --ignored are mutually exclusive";
  // The groups follow the stages of parsing. In the scan group, `--help --nope` shows that help
  // does not hide a scan error, and the bytes c3 a9, one UTF-8 character, must be reported as one
  // letter. Among the duplicates, `-q -q --list --list` names list, which has the earlier table
  // row. Among the values, 18446744073709551616 is one more than 64 bits can hold, and `+0` with a
  // bad color shows that threads are checked before color.
  const Row rows[] = {
      // Scanning.
      {{"--nope"}, {}, "Unrecognized option: 'nope'"},
      {{"--help", "--nope"}, {}, "Unrecognized option: 'nope'"},
      {{"-x"}, {}, "Unrecognized option: 'x'"},
      {{"-qx"}, {}, "Unrecognized option: 'x'"},
      {{"--x=1"}, {}, "Unrecognized option: 'x'"},
      {{"--=1"}, {}, "Unrecognized option: ''"},
      {{"---list"}, {}, "Unrecognized option: '-list'"},
      {{"-\xc3\xa9"}, {}, "Unrecognized option: '\xc3\xa9'"},
      {{"--LIST"}, {}, "Unrecognized option: 'LIST'"},
      {{"--list=yes"}, {}, "Option 'list' does not take an argument"},
      {{"--list="}, {}, "Option 'list' does not take an argument"},
      {{"--q=1"}, {}, "Option 'q' does not take an argument"},
      {{"--test-threads"}, {}, "Argument to option 'test-threads' missing"},
      {{"--skip", "a", "--logfile"}, {}, "Argument to option 'logfile' missing"},
      {{"-Z"}, {bootstrap_set}, "Argument to option 'Z' missing"},
      {{"--Z"}, {bootstrap_set}, "Argument to option 'Z' missing"},
      {{"-qZ"}, {bootstrap_set}, "Argument to option 'Z' missing"},
      // Duplicates, in table order, before the help.
      {{"-q", "-q"}, {}, "Option 'quiet' given more than once"},
      {{"--q", "--quiet"}, {}, "Option 'quiet' given more than once"},
      {{"-h", "-h"}, {}, "Option 'help' given more than once"},
      {{"-h", "--help"}, {}, "Option 'help' given more than once"},
      {{"-Za", "-Z", "b"}, {}, "Option 'Z' given more than once"},
      {{"-q", "-q", "--list", "--list"}, {}, "Option 'list' given more than once"},
      {{"--test-threads=1", "--test-threads=1"}, {}, "Option 'test-threads' given more than once"},
      // The gate.
      {{"-Z", "unstable-options"},
       {},
       "the option `Z` is only accepted on the development channel"},
      {{"-Z", "unstable-options", "--format", "json"},
       {},
       "the option `Z` is only accepted on the development channel"},
      {{"-Z", "stable"}, {}, "the option `Z` is only accepted on the development channel"},
      {{"-Z", "unstable-options"},
       {{"NAVO_BOOTSTRAP", "\xfe"}},
       "the option `Z` is only accepted on the development channel"},
      {{"-Z", "stable"}, {bootstrap_set}, "Unrecognized option to `Z`"},
      {{"-Z="}, {bootstrap_set}, "Unrecognized option to `Z`"},
      {{"--force-run-in-process"}, {}, force},
      {{"--exclude-should-panic"}, {}, "The \"exclude-should-panic\" flag" + gate},
      {{"--fail-fast"}, {}, fail_fast},
      {{"--report-time"}, {}, "The \"report-time\" flag" + gate},
      {{"--ensure-time"}, {}, "The \"ensure-time\" flag" + gate},
      {{"--ensure-time", "--fail-fast", "--force-run-in-process"}, {}, force},
      {{"--shuffle"}, {}, shuffle},
      {{"--shuffle", "--fail-fast"}, {}, fail_fast},
      {{"--shuffle-seed", "1"}, {}, "The \"shuffle-seed\" option" + gate},
      {{"--shuffle-seed", "x", "--shuffle"}, {}, shuffle},
      {{"--format", "json"}, {}, "The \"json\" format" + gate},
      {{"--format", "junit"}, {}, "The \"junit\" format" + gate},
      // The values, in the order of the steps.
      {{"-Zunstable-options", "--shuffle-seed", "x"},
       {bootstrap_set},
       "argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
      {{"-Zunstable-options", "--shuffle-seed="},
       {bootstrap_set},
       "argument for --shuffle-seed must be a number (error: cannot parse integer from empty "
       "string)"},
      {{"-Zunstable-options", "--shuffle-seed", "18446744073709551616"},
       {bootstrap_set},
       "argument for --shuffle-seed must be a number (error: number too large to fit in target "
       "type)"},
      {{"-Zunstable-options", "--shuffle-seed", "x", "--ignored", "--include-ignored"},
       {bootstrap_set},
       "argument for --shuffle-seed must be a number (error: invalid digit found in "
       "string)"},
      {{"--ignored", "--include-ignored"}, {}, exclusive},
      {{"--ignored", "--include-ignored", "--fail-fast"}, {}, fail_fast},
      {{"--ignored", "--include-ignored", "--test-threads", "0"}, {}, exclusive},
      {{"--test-threads", "--list"},
       {},
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads="},
       {},
       "argument for --test-threads must be a number > 0 (error: cannot parse integer from empty "
       "string)"},
      {{"--test-threads", "99999999999999999999"},
       {},
       "argument for --test-threads must be a number > 0 (error: number too large to fit in "
       "target type)"},
      {{"--test-threads", "0"}, {}, "argument for --test-threads must not be 0"},
      {{"--test-threads", "00"}, {}, "argument for --test-threads must not be 0"},
      {{"--test-threads", "+0", "--color", "x"}, {}, "argument for --test-threads must not be 0"},
      {{"--color", "ALWAYS"},
       {},
       "argument for --color must be auto, always, or never (was ALWAYS)"},
      {{"--color=", "--format=x"},
       {},
       "argument for --color must be auto, always, or never (was )"},
      {{"--format", "JSON"},
       {},
       "argument for --format must be pretty, terse, json or junit (was JSON)"},
      {{"-q", "--format", "-q"},
       {},
       "argument for --format must be pretty, terse, json or junit (was -q)"},
  };
  for (const Row& row : rows) {
    // The rows have no names, so the expected message identifies the failing one.
    SCOPED_TRACE(row.message);
    const auto parsed = parse(row.args, row.env);
    // Stands directly in the test body, so a line that is wrongly accepted ends the whole test and
    // the rows after it do not run.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, row.message);
  }
}

// Help needs only a successful scan. The rows pair it with a zero thread count, a closed-gate
// format and gated flags, each of which would be rejected in a later step.
TEST(ParseOptions, HelpWinsOverEverythingAfterTheScan) {
  const Args rows[] = {{"--help"},
                       {"-h"},
                       {"--h"},
                       {"-qh"},
                       {"--help", "--test-threads", "0"},
                       {"-h", "--format", "json", "--fail-fast"},
                       {"-h", "-Z", "unstable-options"},
                       {"-h", "-Zunstable-options", "--report-time"}};
  // The malformed unit variable is a tripwire for the last row: with the gate open and
  // --report-time given, deriving the options would read it and raise a failure.
  const Environment env{bootstrap_set, {"NAVO_TEST_TIME_UNIT", "bad"}};
  for (const Args& args : rows) {
    SCOPED_TRACE(args.front());
    const auto parsed = parse(args, env);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_TRUE(parsed->help);
    // The program name must be the one that parse() puts in front, as the help text is built from
    // argument 0.
    EXPECT_EQ(parsed->help_text, help_text("hardware_e2e"));
  }
}

TEST(ParseOptions, ArgumentZeroIsSetAside) {
  // "-h" as argument 0 is the program's path, not an option.
  const std::vector<std::string> args = {"-h"};
  // Calls parse_options directly, because parse() would put a program path in front and `-h` would
  // become a real option.
  const auto parsed = parse_options(args, {});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->help);
  // Argument 0 must not turn up among the filters either.
  EXPECT_TRUE(parsed->options.filters.empty());
  // An empty list has no argument 0 to set aside and must still parse without an error.
  EXPECT_TRUE(parse_options({}, {}).has_value());
}

// The parser only sets a flag and leaves the writing of the warning to its caller, so the flag is
// what can be checked here.
TEST(ParseOptions, AsksForTheLogfileWarning) {
  const auto with = parse({"--logfile", "out.log"});
  ASSERT_TRUE(with.has_value());
  EXPECT_TRUE(with->logfile_warning);
  // The deprecated option still has its effect: the path is stored along with the request for the
  // warning.
  EXPECT_EQ(with->options.log_file, "out.log");
  const auto without = parse({"--list"});
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->logfile_warning);
}

// These faults lie in the environment, so they are raised and not returned. Several rows add a
// second fault to show which variable or step comes first.
TEST(ParseOptions, RaisesBadEnvironmentSettingsInTheirOrder) {
  struct Row {
    Args args;
    Environment env;
    // A view is enough, since the messages are string literals that outlive the table.
    std::string_view message;
  };
  // `2000,1000` is rejected because the warn time exceeds the critical time. With `1,x` for unit
  // and `x` for documentation, the unit message appears, as unit is read first. The last two rows
  // add conflicting ignored options, whose Error must not appear: the time variables and then the
  // seed variable are read before that check.
  const Row rows[] = {
      {{"-Zunstable-options"},
       {bootstrap_set, {"NAVO_TEST_SHUFFLE_SEED", "-1"}},
       "NAVO_TEST_SHUFFLE_SEED is `-1`, should be a number."},
      {{"-Zunstable-options"},
       {bootstrap_set, {"NAVO_TEST_SHUFFLE_SEED", ""}},
       "NAVO_TEST_SHUFFLE_SEED is ``, should be a number."},
      {{"-Zunstable-options", "--report-time"},
       {bootstrap_set, {"NAVO_TEST_TIME_INTEGRATION", "2000,1000"}},
       "Test execution warn time should be less or equal to the critical time"},
      {{"-Zunstable-options", "--ensure-time"},
       {bootstrap_set, {"NAVO_TEST_TIME_INTEGRATION", "2000"}},
       "Duration variable NAVO_TEST_TIME_INTEGRATION expected to have 2 numbers separated by "
       "comma, but got 2000"},
      // Unit is read before integration and documentation.
      {{"-Zunstable-options", "--report-time"},
       {bootstrap_set, {"NAVO_TEST_TIME_DOC", "x"}, {"NAVO_TEST_TIME_UNIT", "1,x"}},
       "Duration value in variable NAVO_TEST_TIME_UNIT is expected to be a number, but got x"},
      // A time variable is read before later steps can fail.
      {{"-Zunstable-options", "--report-time", "--shuffle-seed=x", "--ignored",
        "--include-ignored"},
       {bootstrap_set, {"NAVO_TEST_TIME_DOC", ","}},
       "Duration value in variable NAVO_TEST_TIME_DOC is expected to be a number, but got "},
      {{"-Zunstable-options", "--ignored", "--include-ignored"},
       {bootstrap_set, {"NAVO_TEST_SHUFFLE_SEED", "x"}},
       "NAVO_TEST_SHUFFLE_SEED is `x`, should be a number."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    // If nothing is raised, or an Error is returned instead, the left side is empty and the
    // comparison fails.
    EXPECT_EQ(raised_message(row.args, row.env), row.message);
  }
}

// Checks the built-in thresholds without parsing, so neither a command line nor a variable can
// influence them.
TEST(TimeReport, DefaultsPerKind) {
  using std::chrono::milliseconds;
  const TimeReport report;
  struct Row {
    TestKind kind;
    // The report stores nanoseconds; chrono converts both sides to a common unit exactly, so 60000
    // ms equals the 60 s given for Unknown.
    milliseconds warn, critical;
  };
  const Row rows[] = {{TestKind::Unit, milliseconds(50), milliseconds(100)},
                      {TestKind::Integration, milliseconds(500), milliseconds(1000)},
                      {TestKind::Doc, milliseconds(500), milliseconds(1000)},
                      {TestKind::Unknown, milliseconds(60000), milliseconds(120000)}};
  for (const Row& row : rows) {
    // Shows the numeric value of the kind, which is enough to find the failing row.
    SCOPED_TRACE(static_cast<int>(row.kind));
    EXPECT_EQ(report.thresholds(row.kind).warn, row.warn);
    EXPECT_EQ(report.thresholds(row.kind).critical, row.critical);
  }
}

}  // namespace
}  // namespace test_runner
