/*
 * Feeds events to PrettyReporter and compares the exact text that reaches an in-memory sink:
 * result lines, time annotations, colours, result sections and listing counts. The fixture's sink,
 * output and counters are shared by everything within one test, and text piles up in the sink, so
 * the loops over rows or modes clear it before each pass. Settings are fixed when a reporter is
 * built, so each combination gets a new reporter. The colour test puts a second output, with a
 * terminal description, on the same sink.
 */
#include "test_runner/reporters/pretty_reporter.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "test_runner/output_sink.h"
#include "test_runner/terminal/report_output.h"
#include "test_runner/terminal/terminal_description.h"
#include "tests/support/sinks.h"
#include "tests/support/test_descriptors.h"

namespace test_runner {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing_support::StringSink;
using testing_support::test_named;
using Kind = TestOutcome::Kind;

constexpr std::string_view kReason = "requires exclusive access to a physical V410";

class PrettyReporterTest : public ::testing::Test {
 protected:
  // Each call replaces the reporter of the call before, so a reference from an earlier call must
  // not be used afterwards.
  PrettyReporter& reporter(ReporterSettings settings) {
    reporter_ = std::make_unique<PrettyReporter>(out_, settings);
    return *reporter_;
  }
  // Returns the text of a single test_finished call. test_started is not called, so the settings
  // need multi_threaded = true to get a whole line; without it a passed test would give just
  // "ok\n".
  std::string finished_line(ReporterSettings settings, const TestDescriptor& test,
                            const TestOutcome& outcome, std::optional<nanoseconds> time) {
    sink_.text.clear();
    // EXPECT rather than ASSERT, because ASSERT macros return from the function without a value
    // and so need a void one.
    EXPECT_TRUE(reporter(settings).test_finished(test, outcome, time, "", counters_));
    return sink_.text;
  }

  // The order of these members matters: out_ is built on sink_, and reporter_, which keeps a
  // reference to out_, comes last and is therefore destroyed first.
  StringSink sink_;
  ReportOutput out_{sink_, nullptr, false};
  RunCounters counters_;
  std::unique_ptr<PrettyReporter> reporter_;
};

TEST_F(PrettyReporterTest, NamePrefixOpensTheLineBeforeTheTestRunsOnlyWhenSingleThreaded) {
  const TestDescriptor test = test_named("generated_host_exchange_graph_runs_end_to_end");
  // Both modes must end with the same line; what differs is the moment the prefix appears.
  for (const bool multi_threaded : {false, true}) {
    SCOPED_TRACE(multi_threaded);
    sink_.text.clear();
    PrettyReporter& pretty = reporter({.multi_threaded = multi_threaded});
    ASSERT_TRUE(pretty.test_started(test));
    EXPECT_EQ(sink_.text,
              multi_threaded ? "" : "test generated_host_exchange_graph_runs_end_to_end ... ");
    ASSERT_TRUE(pretty.test_finished(test, {Kind::Passed, ""}, std::nullopt, "", counters_));
    // The sink is not cleared after test_started, so this also shows that the prefix is written
    // once over the two calls.
    EXPECT_EQ(sink_.text, "test generated_host_exchange_graph_runs_end_to_end ... ok\n");
  }
}

TEST_F(PrettyReporterTest, ResultLineNamesTheOutcomeAndTheTestsMode) {
  const auto with = [](auto change) {
    TestDescriptor test = test_named("t");
    change(test);
    return test;
  };
  // The descriptors are named locals because the rows below hold pointers to them.
  const TestDescriptor plain = test_named("t");
  const TestDescriptor ignored = with([](TestDescriptor& t) {
    t.ignore = true;
    t.ignore_message = kReason;
  });
  const TestDescriptor reason_only = with([](TestDescriptor& t) { t.ignore_message = kReason; });
  const TestDescriptor should_panic =
      with([](TestDescriptor& t) { t.expected_failure = ExpectedFailure::YesWithMessage; });
  // Being ignored wins over the expected failure: the wanted line has no " - should panic".
  const TestDescriptor ignored_should_panic = with([](TestDescriptor& t) {
    t.ignore = true;
    t.expected_failure = ExpectedFailure::Yes;
  });
  // With both flags set the prefix says "compile fail"; build_only alone gives "compile".
  const TestDescriptor compile_fail = with([](TestDescriptor& t) {
    t.build_must_fail = true;
    t.build_only = true;
  });
  const TestDescriptor compile = with([](TestDescriptor& t) { t.build_only = true; });

  struct Row {
    const TestDescriptor* test;
    TestOutcome outcome;
    std::string_view want;
  };
  // The message of a FailedWithMessage outcome must stay out of the line, whereas the text of a
  // Measured one is part of it.
  const Row rows[] = {
      {&plain, {Kind::Passed, ""}, "test t ... ok\n"},
      {&plain, {Kind::Failed, ""}, "test t ... FAILED\n"},
      {&plain,
       {Kind::FailedWithMessage, "panicked after reporting success"},
       "test t ... FAILED\n"},
      {&plain, {Kind::TimeLimitExceeded, ""}, "test t ... FAILED (time limit exceeded)\n"},
      {&plain, {Kind::Ignored, ""}, "test t ... ignored\n"},
      {&ignored,
       {Kind::Ignored, ""},
       "test t ... ignored, requires exclusive access to a physical V410\n"},
      // The reason shows whatever made the test ignored.
      {&reason_only,
       {Kind::Ignored, ""},
       "test t ... ignored, requires exclusive access to a physical V410\n"},
      {&plain, {Kind::Measured, "12 ns/iter"}, "test t ... bench: 12 ns/iter\n"},
      {&should_panic, {Kind::Passed, ""}, "test t - should panic ... ok\n"},
      {&ignored_should_panic, {Kind::Ignored, ""}, "test t ... ignored\n"},
      {&compile_fail, {Kind::Passed, ""}, "test t - compile fail ... ok\n"},
      {&compile, {Kind::Passed, ""}, "test t - compile ... ok\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    // Multi-threaded mode makes test_finished write the prefix as well, so one call yields the
    // full line.
    EXPECT_EQ(finished_line({.multi_threaded = true}, *row.test, row.outcome, std::nullopt),
              row.want);
  }
}

TEST_F(PrettyReporterTest, TimeAnnotationNeedsTimeReportingAndAMeasuredTime) {
  const TestDescriptor test = test_named("t");
  struct Row {
    bool time_report;
    std::optional<nanoseconds> time;
    std::string_view want;
  };
  // Either a missing setting or a missing time drops the annotation. 501 ms is past the 500 ms
  // warn threshold, yet it is expected without escapes because out_ has colour turned off.
  const Row rows[] = {{true, milliseconds(501), "test t ... ok <0.501s>\n"},
                      {true, milliseconds(2500), "test t ... ok <2.500s>\n"},
                      {true, std::nullopt, "test t ... ok\n"},
                      {false, milliseconds(501), "test t ... ok\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    ReporterSettings settings{.multi_threaded = true};
    if (row.time_report) settings.time_report = TimeReport{};
    EXPECT_EQ(finished_line(settings, test, {Kind::Passed, ""}, row.time), row.want);
  }
}

// An eight-colour terminal: a coloured word is ESC [3{n}m, the word, ESC [0m.
TerminalDescription colour_terminal() {
  TerminalDescription terminal;
  terminal.numbers["colors"] = 8;
  // In terminfo's parameter language %p1 pushes the first argument and %d prints it as a decimal,
  // so colour 2 expands to ESC [32m.
  terminal.strings["setaf"] = "\x1b[3%p1%dm";
  terminal.strings["setab"] = "\x1b[4%p1%dm";
  terminal.strings["sgr0"] = "\x1b[0m";
  return terminal;
}

// The digit is the ANSI colour number: 1 red, 2 green, 3 yellow, 6 cyan. For example, "ok" with
// '2' becomes ESC [32m, ok, ESC [0m.
std::string coloured(std::string_view word, char colour_digit) {
  return std::string("\x1b[3") + colour_digit + "m" + std::string(word) + "\x1b[0m";
}

// Checks which part of a line is coloured, and on which side of each time threshold the colour
// changes.
TEST_F(PrettyReporterTest, ColoursTheResultWordsAndTheSlowTimes) {
  const TerminalDescription terminal = colour_terminal();
  ReportOutput colour_out(sink_, &terminal, true);
  TestDescriptor ignored = test_named("t");
  ignored.ignore = true;
  ignored.ignore_message = kReason;
  const TestDescriptor test = test_named("t");  // Integration: warn 500 ms, critical 1000 ms
  const auto ms = [](std::int64_t n) { return nanoseconds(milliseconds(n)); };
  struct Row {
    const TestDescriptor* test;
    Kind kind;
    std::optional<nanoseconds> time;
    std::string want;
  };
  // The time rows sit on the thresholds and one nanosecond below them. 500 ms less 1 ns rounds to
  // "0.500" but stays plain, while exactly 500 ms is yellow; 1000 ms less 1 ns reads "1.000" and
  // is still yellow, while exactly 1000 ms is red. The space before "<" lies inside the coloured
  // part. The measured row has an empty text, so nothing follows ": ".
  const Row rows[] = {
      {&test, Kind::Passed, std::nullopt, "test t ... " + coloured("ok", '2') + "\n"},
      {&test, Kind::Failed, std::nullopt, "test t ... " + coloured("FAILED", '1') + "\n"},
      {&test, Kind::TimeLimitExceeded, std::nullopt,
       "test t ... " + coloured("FAILED (time limit exceeded)", '1') + "\n"},
      {&ignored, Kind::Ignored, std::nullopt,
       "test t ... " + coloured("ignored, requires exclusive access to a physical V410", '3') +
           "\n"},
      {&test, Kind::Measured, std::nullopt, "test t ... " + coloured("bench", '6') + ": \n"},
      {&test, Kind::Passed, ms(500) - nanoseconds(1),
       "test t ... " + coloured("ok", '2') + " <0.500s>\n"},
      {&test, Kind::Passed, ms(500),
       "test t ... " + coloured("ok", '2') + coloured(" <0.500s>", '3') + "\n"},
      {&test, Kind::Passed, ms(1000) - nanoseconds(1),
       "test t ... " + coloured("ok", '2') + coloured(" <1.000s>", '3') + "\n"},
      {&test, Kind::Passed, ms(1000),
       "test t ... " + coloured("ok", '2') + coloured(" <1.000s>", '1') + "\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    sink_.text.clear();
    // Built directly because the fixture's reporter() binds to the uncoloured out_.
    PrettyReporter pretty(colour_out,
                          {.colour = true, .multi_threaded = true, .time_report = TimeReport{}});
    ASSERT_TRUE(pretty.test_finished(*row.test, {row.kind, ""}, row.time, "", counters_));
    EXPECT_EQ(sink_.text, row.want);
  }

  // Only the failed count is set and the failure lists stay empty, so no section is written, even
  // for 1, and the summary is the first text in the sink.
  for (const std::size_t failed : {0, 1}) {
    sink_.text.clear();
    RunCounters counters;
    counters.failed = failed;
    PrettyReporter pretty(colour_out, {.colour = true});
    ASSERT_TRUE(pretty.run_finished(counters));
    const std::string want =
        "\ntest result: " + (failed == 0 ? coloured("ok", '2') : coloured("FAILED", '1')) + ". ";
    // Compares just the start of the summary, up to the coloured word and its full stop; the
    // counts after it are left to the next test.
    EXPECT_EQ(sink_.text.substr(0, want.size()), want);
  }
}

// Follows one failed test from its start to the summary, with nothing cleared in between, so the
// result line, sections and summary are checked as one text.
TEST_F(PrettyReporterTest, FailureBlockShowsTheCapturedOutput) {
  const TestDescriptor test = test_named("generated_host_exchange_graph_runs_end_to_end");
  PrettyReporter& pretty = reporter({});
  ASSERT_TRUE(pretty.test_started(test));
  ASSERT_TRUE(pretty.test_finished(test, {Kind::Failed, ""}, std::nullopt, "abc\n", counters_));
  // The result line ignores the output given to test_finished; "abc\n" reaches the failure block
  // through this record. It comes after test_finished, whose counters must not yet include the
  // result.
  counters_.record({test, {Kind::Failed, ""}, std::nullopt, "abc\n"});
  // These totals are set by hand, since no run loop is there to fill them in. The 520 ms appear as
  // "0.52s", with two decimals.
  counters_.total = 1;
  counters_.filtered_out = 3;
  counters_.suite_time = milliseconds(520);
  const auto success = pretty.run_finished(counters_);
  // The first check is that the report was written, the second that its value is false because a
  // test failed.
  ASSERT_TRUE(success);
  EXPECT_FALSE(*success);
  EXPECT_EQ(sink_.text,
            "test generated_host_exchange_graph_runs_end_to_end ... FAILED\n"
            "\n"
            "failures:\n"
            "\n"
            "---- generated_host_exchange_graph_runs_end_to_end stdout ----\n"
            "abc\n"
            "\n"
            "\n"
            "failures:\n"
            "    generated_host_exchange_graph_runs_end_to_end\n"
            "\n"
            "test result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 3 filtered out; "
            "finished in 0.52s\n"
            "\n");
}

TEST_F(PrettyReporterTest, TimeLimitFailuresHaveTheirOwnSection) {
  // The slow test is recorded first but expected last: the sections have a fixed order, whatever
  // the order of the results. Having no output, it gets a line in the list of names and no output
  // block.
  counters_.record({test_named("slow"), {Kind::TimeLimitExceeded, ""}, milliseconds(1200), ""});
  // The message is expected after the captured output, as "note: gone".
  counters_.record({test_named("note"), {Kind::FailedWithMessage, "gone"}, std::nullopt, "out\n"});
  const std::string both =
      "\nfailures:\n\n---- note stdout ----\nout\nnote: gone\n\nfailures:\n    note\n"
      "\nfailures (time limit exceeded):\n\nfailures (time limit exceeded):\n    slow\n";
  ASSERT_TRUE(reporter({}).run_finished(counters_));
  // Cuts the text off where the summary begins, so that only the sections are compared.
  EXPECT_EQ(sink_.text.substr(0, sink_.text.find("\ntest result")), both);

  // Fresh counters, as counters_ also holds the ordinary failure. Here failed is not zero while
  // failures is empty, and no empty "failures:" section may appear.
  RunCounters only_slow;
  only_slow.record({test_named("slow"), {Kind::TimeLimitExceeded, ""}, milliseconds(1200), ""});
  sink_.text.clear();
  ASSERT_TRUE(reporter({}).run_finished(only_slow));
  EXPECT_EQ(sink_.text.substr(0, sink_.text.find("\ntest result")),
            "\nfailures (time limit exceeded):\n\nfailures (time limit exceeded):\n    slow\n");
}

TEST_F(PrettyReporterTest, ListingEndsWithTheCounts) {
  struct Row {
    std::size_t tests, benchmarks;
    std::string_view want;
  };
  // The leading newline depends on either count: {0, 2} has it without a single test, and {0, 0}
  // does not. The rows also cover singular and plural for both words.
  const Row rows[] = {{0, 0, "0 tests, 0 benchmarks\n"},
                      {1, 0, "\n1 test, 0 benchmarks\n"},
                      {4, 1, "\n4 tests, 1 benchmark\n"},
                      {0, 2, "\n0 tests, 2 benchmarks\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    sink_.text.clear();
    // The third value leaves no trace in the text, since discovery_finished reads just tests and
    // benchmarks.
    ASSERT_TRUE(reporter({}).discovery_finished({row.tests, row.benchmarks, row.tests}));
    EXPECT_EQ(sink_.text, row.want);
  }
}

}  // namespace
}  // namespace test_runner
