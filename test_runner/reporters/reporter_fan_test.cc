#include "test_runner/reporters/reporter_fan.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_runner/terminal/report_output.h"
#include "tests/support/sinks.h"
#include "tests/support/test_descriptors.h"

namespace test_runner {
namespace {

using testing_support::FailingSink;
using testing_support::StringSink;
using testing_support::test_named;
using Kind = TestOutcome::Kind;

// A report format with its own sink and output, as the run gives each report.
struct Channel {
  explicit Channel(ReportFormat format, OutputSink& sink) : out(sink, nullptr, false) {
    reporter = make_reporter(format, out, ReporterSettings{.show_output = true});
  }
  ReportOutput out;
  std::unique_ptr<Reporter> reporter;
};

// A short run through `reporter`: a failed test with output, a passed one with output, the end.
IoResult run(Reporter& reporter) {
  RunCounters counters;
  counters.total = 2;
  const TestDescriptor failed = test_named("a::failed");
  const TestDescriptor passed = test_named("a::passed");
  if (IoResult done = reporter.run_started(2, std::nullopt); !done) return done;
  if (IoResult done = reporter.test_started(failed); !done) return done;
  ByteBuffer output("boom <]]> \"x\"\n");
  if (IoResult done = reporter.test_finished(failed, {Kind::FailedWithMessage, "why"}, std::nullopt,
                                             output, counters);
      !done) {
    return done;
  }
  counters.record({failed, {Kind::FailedWithMessage, "why"}, std::nullopt, std::move(output)});
  if (IoResult done = reporter.test_started(passed); !done) return done;
  ByteBuffer said("said\n");
  if (IoResult done =
          reporter.test_finished(passed, {Kind::Passed, {}}, std::nullopt, said, counters);
      !done) {
    return done;
  }
  counters.record({passed, {Kind::Passed, {}}, std::nullopt, std::move(said)});
  const auto finished = reporter.run_finished(counters);
  if (!finished) return Unexpected{finished.error()};
  return {};
}

// What `format` writes alone for the run.
std::string alone(ReportFormat format) {
  StringSink sink;
  Channel channel(format, sink);
  EXPECT_TRUE(run(*channel.reporter));
  return sink.text;
}

TEST(ReporterFan, EachReportGetsWhatItsFormatWritesAloneWhicheverTakesTheOutput) {
  // JSON encodes a taken output in place, JUnit keeps it, pretty and terse leave it to the
  // counters for their result sections: whichever is last may take it, and the ones before must
  // still have seen it whole.
  const std::vector<std::vector<ReportFormat>> orders = {
      {ReportFormat::Junit, ReportFormat::Json},
      {ReportFormat::Json, ReportFormat::Junit},
      {ReportFormat::Junit, ReportFormat::Json, ReportFormat::Pretty},
      {ReportFormat::Json, ReportFormat::Junit, ReportFormat::Terse},
  };
  for (const auto& formats : orders) {
    std::vector<std::unique_ptr<StringSink>> sinks;
    std::vector<std::unique_ptr<Channel>> channels;
    std::vector<Reporter*> reporters;
    for (const ReportFormat format : formats) {
      sinks.push_back(std::make_unique<StringSink>());
      channels.push_back(std::make_unique<Channel>(format, *sinks.back()));
      reporters.push_back(channels.back()->reporter.get());
    }
    ReporterFan fan(reporters);
    ASSERT_TRUE(run(fan));
    for (std::size_t i = 0; i < formats.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "order " << &formats - orders.data() << ", report " << i);
      EXPECT_EQ(sinks[i]->text, alone(formats[i]));
    }
  }
}

// An output error ends the run's output, but the reports that still work go on: the run loop
// feeds them the rest, and they end as they would alone.
TEST(ReporterFan, AfterAnOutputErrorTheOtherReportsGoOnAndThePrimaryGetsNothingMore) {
  struct Row {
    const char* what;
    std::size_t console_bytes;  // what the console takes before its write fails
  };
  const Row rows[] = {{"at the console's first write", 0}, {"in the middle of the run", 40}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StringSink json_file;
    StringSink junit_file;
    FailingSink console(row.console_bytes, EPIPE);
    Channel json(ReportFormat::Json, json_file);
    Channel junit(ReportFormat::Junit, junit_file);
    Channel pretty(ReportFormat::Pretty, console);
    ReporterFan fan({json.reporter.get(), junit.reporter.get(), pretty.reporter.get()});
    EXPECT_FALSE(fan.ended_by_error());
    // The run as the run loop drives it after an error: every operation still goes to the fan.
    RunCounters counters;
    counters.total = 2;
    const TestDescriptor failed = test_named("a::failed");
    const TestDescriptor passed = test_named("a::passed");
    std::optional<IoError> first;
    const auto keep = [&first](IoResult done) {
      if (!done && !first) first = done.error();
    };
    keep(fan.run_started(2, std::nullopt));
    keep(fan.test_started(failed));
    ByteBuffer output("boom <]]> \"x\"\n");
    keep(fan.test_finished(failed, {Kind::FailedWithMessage, "why"}, std::nullopt, output,
                           counters));
    counters.record({failed, {Kind::FailedWithMessage, "why"}, std::nullopt, std::move(output)});
    keep(fan.test_started(passed));
    ByteBuffer said("said\n");
    keep(fan.test_finished(passed, {Kind::Passed, {}}, std::nullopt, said, counters));
    counters.record({passed, {Kind::Passed, {}}, std::nullopt, std::move(said)});
    const auto finished = fan.run_finished(counters);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->os_code, EPIPE);
    EXPECT_TRUE(finished) << "the reports left end without an error";
    EXPECT_TRUE(fan.ended_by_error());
    EXPECT_EQ(json_file.text, alone(ReportFormat::Json));
    EXPECT_EQ(junit_file.text, alone(ReportFormat::Junit));
    EXPECT_EQ(console.text.size(), row.console_bytes);
  }
}

TEST(ReporterFan, TheFirstOutputErrorEndsTheOperationBeforeTheReportsAfterIt) {
  FailingSink full(0, ENOSPC);
  StringSink console;
  Channel file(ReportFormat::Json, full);
  Channel pretty(ReportFormat::Pretty, console);
  ReporterFan fan({file.reporter.get(), pretty.reporter.get()});
  const IoResult ran = run(fan);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().os_code, ENOSPC);
  EXPECT_EQ(console.text, "");
}

}  // namespace
}  // namespace test_runner
