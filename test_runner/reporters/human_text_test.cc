/*
 * Checks the shared report text by exact comparison, first the seconds formatter on its own and
 * then what the pretty and terse reporters write. The reporter tests loop over a table of formats,
 * often with a table of rows inside, give each case a new sink and output, drive a reporter and
 * compare what the sink received. Because both formats run against the same expected strings, a
 * difference between them in these parts fails a test. A failing sink and a piece-recording sink
 * cover the error path and the size of single writes.
 */
#include "test_runner/reporters/human_text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "test_runner/output_sink.h"
#include "test_runner/reporters/pretty_reporter.h"
#include "test_runner/reporters/terse_reporter.h"
#include "test_runner/terminal/report_output.h"
#include "tests/support/sinks.h"
#include "tests/support/test_descriptors.h"

namespace test_runner {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing_support::FailingSink;
using testing_support::PieceSink;
using testing_support::StringSink;
using testing_support::test_named;

TEST(FixedSeconds, RoundsToTheNearestLastDigit) {
  struct Row {
    nanoseconds duration;
    int decimals;
    std::string_view want;
  };
  // The rows sit on both sides of a rounding edge: 499'999 ns is just under half a millisecond and
  // drops to "0.000", while 500'000 ns is exactly half and rises to "0.001". The 1'999'500'000 ns
  // row carries into the whole seconds, and 5 ms with two decimals needs both the rounding and the
  // zero padding.
  const Row rows[] = {{nanoseconds(0), 3, "0.000"},
                      {milliseconds(501), 3, "0.501"},
                      {nanoseconds(499'999), 3, "0.000"},
                      {nanoseconds(500'000), 3, "0.001"},
                      {nanoseconds(1'999'500'000), 3, "2.000"},
                      {nanoseconds(1'999'499'999), 3, "1.999"},
                      {milliseconds(520), 2, "0.52"},
                      {milliseconds(5), 2, "0.01"},
                      {milliseconds(61'004), 2, "61.00"},
                      {std::chrono::hours(3), 2, "10800.00"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(fixed_seconds(row.duration, row.decimals), row.want);
  }
}

// The pieces both human formats write alike, checked through each reporter.
struct Format {
  std::string_view name;
  // Called anew for each case, so no reporter state carries over from one row to the next.
  std::unique_ptr<Reporter> (*make)(ReportOutput&, const ReporterSettings&);
};
const Format kFormats[] = {{"pretty", make_pretty_reporter}, {"terse", make_terse_reporter}};

TEST(HumanReport, RunStartLineNamesTheCountAndTheSeed) {
  struct Row {
    std::size_t count;
    std::optional<std::uint64_t> seed;
    std::string_view want;
  };
  // The count of 1 is the singular form, and 0 takes the plural. Seed 0 must still be shown,
  // unlike an absent seed, and the largest 64-bit value must print in full as an unsigned number.
  const Row rows[] = {
      {0, std::nullopt, "\nrunning 0 tests\n"},
      {1, std::nullopt, "\nrunning 1 test\n"},
      {4, std::nullopt, "\nrunning 4 tests\n"},
      {1, 0, "\nrunning 1 test (shuffle seed: 0)\n"},
      {2, 18446744073709551615u, "\nrunning 2 tests (shuffle seed: 18446744073709551615)\n"}};
  for (const Format& format : kFormats) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(format.name) + ": " + std::string(row.want));
      StringSink sink;
      ReportOutput out(sink, nullptr, false);
      ASSERT_TRUE(format.make(out, {})->run_started(row.count, row.seed));
      // The sink is read while `out` is still alive, so the text must have arrived without waiting
      // for its destructor.
      EXPECT_EQ(sink.text, row.want);
    }
  }
}

TEST(HumanReport, LongRunningWarningStandsOnItsOwnLine) {
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.name);
    StringSink sink;
    ReportOutput out(sink, nullptr, false);
    ASSERT_TRUE(format.make(out, {.multi_threaded = true})->test_timed_out(test_named("slow_one")));
    EXPECT_EQ(sink.text, "test slow_one has been running for over 60 seconds\n");
  }
}

TEST(HumanReport, SummaryCountsEveryTallyAndTheSuiteTime) {
  // The tallies differ from one another, so two swapped counters would change the text. The 1234
  // ms suite time is cut to "1.23" by rounding down.
  RunCounters passing;
  passing.passed = 2;
  passing.ignored = 3;
  passing.measured = 4;
  passing.filtered_out = 5;
  passing.suite_time = milliseconds(1234);
  RunCounters failing;
  failing.failed = 1;
  // An entry with empty output: the section names the test but has no stdout block for it.
  failing.failures.emplace_back(test_named("broken"), "");
  failing.suite_time = milliseconds(5);

  struct Row {
    const RunCounters* counters;
    bool success;
    std::string_view want;
  };
  // A failing run writes its failures section before the summary, while the passing run, with no
  // output requested, starts directly with the summary. The 5 ms suite time rounds up to "0.01".
  const Row rows[] = {
      {&passing, true,
       "\ntest result: ok. 2 passed; 0 failed; 3 ignored; 4 measured; 5 filtered out; "
       "finished in 1.23s\n\n"},
      {&failing, false,
       "\nfailures:\n\nfailures:\n    broken\n"
       "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
       "finished in 0.01s\n\n"}};
  for (const Format& format : kFormats) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(format.name) + ": " + std::string(row.want));
      StringSink sink;
      ReportOutput out(sink, nullptr, false);
      const auto success = format.make(out, {})->run_finished(*row.counters);
      ASSERT_TRUE(success);
      EXPECT_EQ(*success, row.success);
      EXPECT_EQ(sink.text, row.want);
    }
  }
}

TEST(HumanReport, SectionKeepsCompletionOrderForOutputAndSortsNames) {
  RunCounters counters;
  counters.failed = 3;
  // The list is in neither alphabetical nor reverse order, so output order and name order can be
  // told apart. "Beta" has to sort before "alpha" because the byte for 'B' (0x42) is lower than
  // the one for 'a' (0x61).
  counters.failures = {{test_named("zeta"), "first out\n"},
                       {test_named("alpha"), ""},
                       {test_named("Beta"), "bad \xFF byte"}};
  // "alpha" printed nothing and so appears just among the names. The output of "zeta" ends in a
  // line feed and is followed by a blank line; the output of "Beta" does not, so the added line
  // feed merely ends it. The byte 0xFF reads as the three bytes of U+FFFD.
  const std::string want =
      "\nfailures:\n"
      "\n"
      "---- zeta stdout ----\nfirst out\n\n"
      "---- Beta stdout ----\nbad \xEF\xBF\xBD byte\n"
      "\nfailures:\n"
      "    Beta\n    alpha\n    zeta\n";
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.name);
    StringSink sink;
    ReportOutput out(sink, nullptr, false);
    ASSERT_TRUE(format.make(out, {})->run_finished(counters));
    // Compares the leading part alone, since the summary follows in the same text.
    EXPECT_EQ(sink.text.substr(0, want.size()), want);
  }
}

TEST(HumanReport, ShowOutputWritesTheSuccessesSectionEvenWhenEmpty) {
  RunCounters none;
  none.ignored = 4;
  RunCounters some;
  some.passed = 2;
  // One success with output and one without: both are named, but a single stdout block is
  // expected.
  some.successes = {{test_named("quiet"), ""}, {test_named("chatty"), "hello\n"}};
  struct Row {
    const RunCounters* counters;
    bool show_output;
    std::string_view want_before_summary;
  };
  // The first row has no successes at all and still expects both title lines. The last row has
  // successes with output, but without the setting no section may appear.
  const Row rows[] = {
      {&none, true, "\nsuccesses:\n\nsuccesses:\n"},
      {&some, true,
       "\nsuccesses:\n\n---- chatty stdout ----\nhello\n\n\nsuccesses:\n    chatty\n    quiet\n"},
      {&some, false, ""}};
  for (const Format& format : kFormats) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(format.name) + ": " + std::string(row.want_before_summary));
      StringSink sink;
      ReportOutput out(sink, nullptr, false);
      ASSERT_TRUE(format.make(out, {.show_output = row.show_output})->run_finished(*row.counters));
      // Cuts the text where the summary begins; if the summary were absent, the whole text would
      // be compared.
      EXPECT_EQ(sink.text.substr(0, sink.text.find("\ntest result: ")), row.want_before_summary);
    }
  }
}

// A large output reaches the sink in pieces as the section is written, never held whole in the
// pending text, and the pieces add up to exactly the text of one write: text that is mostly
// well-formed, and text that is all ill-formed (each byte a U+FFFD, three times its size).
TEST(HumanReport, LargeSectionReachesTheSinkInBoundedPieces) {
  // More than three spill sizes long, so the section cannot fit into one bounded write.
  std::string mostly_valid(3 * ReportOutput::kSpillSize + 12345, 'x');
  mostly_valid[ReportOutput::kSpillSize + 7] = '\xFF';  // replaced where a piece might end
  std::string mostly_valid_read = mostly_valid;
  // One byte becomes three, so the expected text is two bytes longer than the output.
  mostly_valid_read.replace(ReportOutput::kSpillSize + 7, 1, "\xEF\xBF\xBD");
  const std::string invalid(ReportOutput::kSpillSize + 333, '\xFF');
  std::string invalid_read;
  // The expected text is three times as long as the output, 3 * kSpillSize + 999 bytes, so a limit
  // that counted input bytes instead of written bytes would be noticed.
  for (std::size_t i = 0; i < invalid.size(); ++i) invalid_read += "\xEF\xBF\xBD";
  struct Row {
    std::string_view what;
    // References to the strings above, which must outlive the rows.
    const std::string& output;
    const std::string& want_output;
  };
  const Row rows[] = {{"mostly valid", mostly_valid, mostly_valid_read},
                      {"all ill-formed", invalid, invalid_read}};
  for (const Row& row : rows) {
    RunCounters counters;
    counters.failed = 1;
    counters.failures = {{test_named("loud"), ByteBuffer(row.output)}};
    // The first line feed after the output ends its unfinished last line, and the second opens the
    // closing title line. The text stops after the result word, which is enough to show that the
    // summary follows the section.
    const std::string want = "\nfailures:\n\n---- loud stdout ----\n" + row.want_output +
                             "\n\nfailures:\n    loud\n\ntest result: FAILED.";
    for (const Format& format : kFormats) {
      SCOPED_TRACE(testing::Message() << row.what << ", " << format.name);
      PieceSink sink;
      ReportOutput out(sink, nullptr, false);
      ASSERT_TRUE(format.make(out, {})->run_finished(counters));
      EXPECT_EQ(sink.text.substr(0, want.size()), want);
      // No single write may exceed the spill size by more than 64 bytes, however long the captured
      // output is.
      EXPECT_LE(sink.largest, ReportOutput::kSpillSize + 64);

      // A write failing inside the section ends the operation there: no summary follows.
      FailingSink closed(ReportOutput::kSpillSize + 100);
      // Both expected outputs are longer than what the sink accepts, so the error arises while the
      // output is being written, ahead of the names and the summary.
      ReportOutput bad(closed, nullptr, false);
      const auto finished = format.make(bad, {})->run_finished(counters);
      ASSERT_FALSE(finished);
      EXPECT_EQ(finished.error().os_code, EPIPE);
      EXPECT_EQ(closed.text.find("test result"), std::string::npos);
    }
  }
}

TEST(HumanReport, ListingLinesNameTheKind) {
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.name);
    StringSink sink;
    ReportOutput out(sink, nullptr, false);
    // One reporter serves all three calls here. The comparison at the end also shows that starting
    // the discovery adds no text in either format.
    const auto reporter = format.make(out, {});
    ASSERT_TRUE(reporter->discovery_started());
    ASSERT_TRUE(reporter->test_discovered(test_named("one"), "test"));
    ASSERT_TRUE(reporter->test_discovered(test_named("two"), "benchmark"));
    EXPECT_EQ(sink.text, "one: test\ntwo: benchmark\n");
  }
}

// Every operation hands its text to the sink before it returns, and returns the sink's error.
TEST(HumanReport, OperationsFlushAndReturnTheSinkError) {
  const TestDescriptor test = test_named("t");
  RunCounters counters;
  // Wraps calls with different parameters in one signature so that a single loop can run them. The
  // lambdas hold `test` and `counters` by reference, so both must stay alive while the table is
  // used.
  const std::function<IoResult(Reporter&)> operations[] = {
      [](Reporter& r) { return r.run_started(1, std::nullopt); },
      [&](Reporter& r) { return r.test_timed_out(test); },
      [&](Reporter& r) {
        return r.test_finished(test, {TestOutcome::Kind::Passed, ""}, std::nullopt, "", counters);
      },
      [&](Reporter& r) {
        return r.test_finished(test, {TestOutcome::Kind::Failed, ""}, std::nullopt, "", counters);
      },
      [&](Reporter& r) { return r.test_discovered(test, "test"); },
      [&](Reporter& r) -> IoResult {
        // The run's end returns a success flag or an error; the flag is dropped here and the error
        // passed on, to fit the common signature.
        auto finished = r.run_finished(counters);
        if (!finished) return Unexpected{finished.error()};
        return {};
      }};
  for (const Format& format : kFormats) {
    for (std::size_t i = 0; i < std::size(operations); ++i) {
      SCOPED_TRACE(std::string(format.name) + " operation " + std::to_string(i));
      StringSink written;
      ReportOutput good(written, nullptr, false);
      ASSERT_TRUE(operations[i](*format.make(good, {})));
      // An operation that wrote nothing could not run into the sink's error below, so some text is
      // required first.
      EXPECT_FALSE(written.text.empty());

      // Accepts no bytes at all. Text left pending in `bad` would not meet the error, so getting
      // EPIPE back shows that the operation flushed before it returned.
      FailingSink closed(0);
      ReportOutput bad(closed, nullptr, false);
      const IoResult result = operations[i](*format.make(bad, {}));
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().os_code, EPIPE);
    }
  }
}

}  // namespace
}  // namespace test_runner
