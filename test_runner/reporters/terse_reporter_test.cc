/*
 * Checks the terse report byte by byte against text collected in a string sink. The fixture ties
 * sink, output and reporter together; start() makes a fresh reporter and drops the run-start line,
 * and finish() feeds it results, so a test compares only what the results themselves wrote. Line
 * breaking, failures, colours, the closing sections, the ignore note and the listing are covered
 * in turn.
 */
#include "test_runner/reporters/terse_reporter.h"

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
using testing_support::StringSink;
using testing_support::test_named;
using Kind = TestOutcome::Kind;

constexpr std::string_view kReason = "requires exclusive access to a physical V410";

// The member order matters: out_ refers to sink_ and the reporter refers to out_, so each is built
// after what it uses and destroyed before it.
class TerseReporterTest : public ::testing::Test {
 protected:
  // Starts a run of `total` tests and clears the run-start line from the sink.
  void start(std::size_t total, ReporterSettings settings = {}) {
    // A new reporter starts with zero results and an empty line, which lets one test call start()
    // several times.
    reporter_ = std::make_unique<TerseReporter>(out_, settings);
    ASSERT_TRUE(reporter_->run_started(total, std::nullopt));
    sink_.text.clear();
  }
  // counters_ is passed along but not updated here; the terse reporter ignores the counters it
  // gets with a single result.
  void finish(Kind kind, std::size_t times = 1, std::string_view name = "t") {
    for (std::size_t i = 0; i < times; ++i) {
      ASSERT_TRUE(
          reporter_->test_finished(test_named(name), {kind, ""}, std::nullopt, "", counters_));
    }
  }

  StringSink sink_;
  ReportOutput out_{sink_, nullptr, false};
  RunCounters counters_;
  std::unique_ptr<TerseReporter> reporter_;
};

// 86 passes and one ignored test fill the first line, so its mark reads 87/200; 87 more passes
// make 174/200. The last two characters leave their line open, without a mark.
TEST_F(TerseReporterTest, FullLineHoldsEightySevenCharactersAndEndsWithProgress) {
  start(200);
  finish(Kind::Passed, 86);
  finish(Kind::Ignored);
  finish(Kind::Passed, 87);
  finish(Kind::Ignored, 2);
  EXPECT_EQ(sink_.text,
            std::string(86, '.') + "i 87/200\n" + std::string(87, '.') + " 174/200\n" + "ii");
}

// The marks count failures as well: five passes give 5/10, two failures raise the count to 7, and
// the ignored test makes it 8/10 when "third" cuts its line short. No mark stands between "first"
// and "second", as the line is empty then.
TEST_F(TerseReporterTest, FailureStandsOnItsOwnLine) {
  start(10);
  finish(Kind::Passed, 5);
  finish(Kind::Failed, 1, "first");
  finish(Kind::TimeLimitExceeded, 1, "second");
  finish(Kind::Ignored);
  finish(Kind::FailedWithMessage, 1, "third");
  finish(Kind::Passed);
  EXPECT_EQ(sink_.text,
            "..... 5/10\n"
            "first --- FAILED\n"
            "second --- FAILED\n"
            "i 8/10\n"
            "third --- FAILED\n"
            ".");
}

TEST_F(TerseReporterTest, ColoursTheResultCharactersAndTheFailureWord) {
  TerminalDescription terminal;
  terminal.numbers["colors"] = 8;
  // The capability puts its first parameter after the 3, so green, yellow and red come out as 32,
  // 33 and 31 in the expected text.
  terminal.strings["setaf"] = "\x1b[3%p1%dm";
  terminal.strings["setab"] = "\x1b[4%p1%dm";
  terminal.strings["sgr0"] = "\x1b[0m";
  // Writes to the fixture's sink but through an output with colour on, so the reporter is built by
  // hand instead of by start().
  ReportOutput colour_out(sink_, &terminal, true);
  TerseReporter terse(colour_out, {.colour = true});
  ASSERT_TRUE(terse.run_started(3, std::nullopt));
  sink_.text.clear();
  for (const Kind kind : {Kind::Passed, Kind::Ignored, Kind::Failed}) {
    ASSERT_TRUE(terse.test_finished(test_named("t"), {kind, ""}, std::nullopt, "", counters_));
  }
  // Only the characters and the word FAILED are wrapped in colour; the mark and the test's name
  // stay plain.
  EXPECT_EQ(sink_.text, "\x1b[32m.\x1b[0m\x1b[33mi\x1b[0m 2/3\nt --- \x1b[31mFAILED\x1b[0m\n");
}

// Asks for a time report and passes a measured time of 1.5 s, yet a lone "." must be all that
// comes out.
TEST_F(TerseReporterTest, NeverWritesANamePrefixOrATime) {
  start(1, {.time_report = TimeReport{}});
  ASSERT_TRUE(reporter_->test_started(test_named("t")));
  ASSERT_TRUE(reporter_->test_finished(test_named("t"), {Kind::Passed, ""}, milliseconds(1500), "",
                                       counters_));
  EXPECT_EQ(sink_.text, ".");
}

// The recorded test has no output and the expected section does not name it, yet its headings must
// appear: the reporter goes by the failed count, which a passed time limit raises too.
TEST_F(TerseReporterTest, FailuresSectionIsWrittenWheneverATestFailed) {
  start(1);
  counters_.record({test_named("slow"), {Kind::TimeLimitExceeded, ""}, milliseconds(1200), ""});
  ASSERT_TRUE(reporter_->run_finished(counters_));
  EXPECT_EQ(sink_.text,
            "\nfailures:\n\nfailures:\n"
            "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in 0.00s\n\n");
}

TEST_F(TerseReporterTest, RunOfOneIgnoredTestEndsWithItsReason) {
  TestDescriptor with_reason = test_named("generated_remote_tile_d2h_runs_end_to_end");
  with_reason.ignore = true;
  with_reason.ignore_message = kReason;
  TestDescriptor without_reason = test_named("bare");
  without_reason.ignore = true;
  const std::string note =
      "test: generated_remote_tile_d2h_runs_end_to_end, ignore_message: requires exclusive "
      "access to a physical V410\n\n";

  struct Row {
    std::string_view name;
    std::size_t total;
    std::vector<const TestDescriptor*> ignored;
    bool want_note;
  };
  // Only the first row meets all the conditions: a total of one, one ignored test and a reason.
  // Each other row breaks at least one of them.
  const Row rows[] = {{"one ignored with a reason", 1, {&with_reason}, true},
                      {"one ignored without a reason", 1, {&without_reason}, false},
                      {"two selected", 2, {&with_reason, &without_reason}, false},
                      {"two selected, one ignored", 2, {&with_reason}, false},
                      {"one selected, none ignored", 1, {}, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start(row.total);
    RunCounters counters;
    for (const TestDescriptor* test : row.ignored) {
      counters.record({*test, {Kind::Ignored, ""}, std::nullopt, ""});
    }
    ASSERT_TRUE(reporter_->run_finished(counters));
    // Without a note the text must stop right after the summary, so an unwanted note fails the
    // comparison as surely as a missing one.
    const std::string tail = "finished in 0.00s\n\n" + (row.want_note ? note : "");
    // Keeps the subtraction below from wrapping round when the text is shorter than the tail.
    ASSERT_GE(sink_.text.size(), tail.size());
    EXPECT_EQ(sink_.text.substr(sink_.text.size() - tail.size()), tail);
  }
}

// Skips start(), since a listing has no run_started call and so no line to clear.
TEST_F(TerseReporterTest, ListingWritesOnlyTheLines) {
  reporter_ = std::make_unique<TerseReporter>(out_, ReporterSettings{});
  ASSERT_TRUE(reporter_->discovery_started());
  ASSERT_TRUE(reporter_->test_discovered(test_named("only"), "test"));
  ASSERT_TRUE(reporter_->discovery_finished({1, 0, 1}));
  EXPECT_EQ(sink_.text, "only: test\n");
}

}  // namespace
}  // namespace test_runner
