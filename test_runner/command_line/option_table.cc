/*
 * Holds the constant table that gives each command-line option its names, its letter, its value
 * placeholder and its help text. A row is reached by position: an OptionId cast to an index
 * selects it without a search, so the order of the rows is a hard requirement. Two compile-time
 * checks guard the data, one for the row order and one for the variable names quoted in the help
 * of the time options. The functions at the end hand out the whole table or one row, always as a
 * view of the same static storage.
 */
#include "test_runner/command_line/option_table.h"

#include <array>

#include "test_runner/command_line/settings.h"

namespace test_runner {

namespace {

// Both long help texts stand outside the table so that the check below can search them by name.
constexpr std::string_view kReportTimeHelp =
    "Show execution time of each test.\n"
    "\n"
    "Threshold values for colorized output can be configured via\n"
    "`NAVO_TEST_TIME_UNIT`, `NAVO_TEST_TIME_INTEGRATION` and\n"
    "`NAVO_TEST_TIME_DOC` environment variables.\n"
    "\n"
    "Expected format of environment variable is\n"
    "`VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
    "\n"
    "Durations must be specified in milliseconds, e.g.\n"
    "`500,2000` means that the warn time\n"
    "is 0.5 seconds, and the critical time is 2 seconds.\n"
    "\n"
    "Not available for --format=terse";

constexpr std::string_view kEnsureTimeHelp =
    "Treat excess of the test execution time limit as error.\n"
    "\n"
    "Threshold values for this option can be configured via\n"
    "`NAVO_TEST_TIME_UNIT`, `NAVO_TEST_TIME_INTEGRATION` and\n"
    "`NAVO_TEST_TIME_DOC` environment variables.\n"
    "\n"
    "Expected format of environment variable is\n"
    "`VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
    "\n"
    "`CRITICAL_TIME` here means the limit that should not be exceeded by test.";

// The time options' help names the variables that set the thresholds.
constexpr bool names_time_variables(std::string_view help) {
  // A plain substring search for each name; find gives npos when the text is absent. All three
  // names must occur, so renaming a variable constant without editing the help stops the build.
  return help.find(kUnitTimeVariable) != std::string_view::npos &&
         help.find(kIntegrationTimeVariable) != std::string_view::npos &&
         help.find(kDocTimeVariable) != std::string_view::npos;
}
static_assert(names_time_variables(kReportTimeHelp) && names_time_variables(kEnsureTimeHelp));

// A non-empty value column makes an option take an argument, so that text steers takes_value() as
// well as the help. The `Z` row has no long name, so messages call it by its letter. `nocapture`
// has an id of its own, which is why it may stand beside `no-capture` without counting as a
// duplicate.
constexpr std::array<OptionSpec, kOptionCount> kOptions{{
    {OptionId::IncludeIgnored, "include-ignored", '\0', "", "Run ignored and not ignored tests"},
    {OptionId::Ignored, "ignored", '\0', "", "Run only ignored tests"},
    {OptionId::ForceRunInProcess, "force-run-in-process", '\0', "",
     "Run tests in-process when the build aborts on failure"},
    {OptionId::ExcludeShouldPanic, "exclude-should-panic", '\0', "",
     "Excludes tests marked as should_panic"},
    {OptionId::Test, "test", '\0', "", "Run tests and not benchmarks"},
    {OptionId::Bench, "bench", '\0', "", "Run benchmarks instead of tests"},
    {OptionId::List, "list", '\0', "", "List all tests and benchmarks"},
    {OptionId::FailFast, "fail-fast", '\0', "", "Don't start new tests after the first failure"},
    {OptionId::Help, "help", 'h', "", "Display this message"},
    {OptionId::Logfile, "logfile", '\0', "PATH", "Write logs to the specified file (deprecated)"},
    {OptionId::NoCapture, "no-capture", '\0', "",
     "don't capture stdout/stderr of each task, allow printing directly"},
    {OptionId::TestThreads, "test-threads", '\0', "n_threads",
     "Number of threads used for running tests in parallel"},
    {OptionId::Skip, "skip", '\0', "FILTER",
     "Skip tests whose names contain FILTER (this flag can be used multiple times)"},
    {OptionId::Quiet, "quiet", 'q', "",
     "Display one character per test instead of one line. Alias to --format=terse"},
    {OptionId::Exact, "exact", '\0', "", "Exactly match filters rather than by substring"},
    {OptionId::Color, "color", '\0', "auto|always|never",
     "Configure coloring of output:\n"
     "auto = colorize if stdout is a tty and tests are run on serially (default);\n"
     "always = always colorize output;\n"
     "never = never colorize output;"},
    {OptionId::Format, "format", '\0', "pretty|terse|json|junit",
     "Configure formatting of output:\n"
     "pretty = Print verbose output;\n"
     "terse = Display one character per test;\n"
     "json = Output a json document;\n"
     "junit = Output a JUnit document"},
    {OptionId::ShowOutput, "show-output", '\0', "", "Show captured stdout of successful tests"},
    {OptionId::Unstable, "", 'Z', "unstable-options",
     "Enable development-channel-only flags:\n"
     "unstable-options = Allow use of experimental features"},
    {OptionId::ReportTime, "report-time", '\0', "", kReportTimeHelp},
    {OptionId::EnsureTime, "ensure-time", '\0', "", kEnsureTimeHelp},
    {OptionId::Shuffle, "shuffle", '\0', "", "Run tests in random order"},
    {OptionId::ShuffleSeed, "shuffle-seed", '\0', "SEED",
     "Run tests in random order; seed the random number generator with SEED"},
    {OptionId::NoCaptureAlias, "nocapture", '\0', "", "", true},
}};

// Compares each row's id with its index. If the first two rows were swapped, row 0 would hold
// Ignored, which is 1, and the result would be false. A forgotten row is found too: the array
// fills its tail with a zero id, which does not match the last index.
constexpr bool rows_follow_ids() {
  for (std::size_t i = 0; i < kOptions.size(); ++i) {
    if (static_cast<std::size_t>(kOptions[i].id) != i) return false;
  }
  return true;
}
static_assert(rows_follow_ids(), "option rows must be in OptionId order");

}  // namespace

// The span refers to static storage, so callers may keep it, and the string views in its rows, for
// the life of the program.
std::span<const OptionSpec> option_table() { return kOptions; }

// The index is not range-checked. It relies on `id` being one of the enumerators and on the row
// order asserted above.
const OptionSpec& option_spec(OptionId id) { return kOptions[static_cast<std::size_t>(id)]; }

}  // namespace test_runner
