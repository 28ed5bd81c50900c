/*
 * Checks the JUnit reporter by driving it through the calls of a run and comparing the bytes that
 * reach a test sink. run_document plays a whole run and returns the text, which the tests compare
 * with fixture files or with literal XML. Other tests drive the reporter by hand to see when it
 * writes, how large the pieces are, what an independent reader gets back and how a sink failure is
 * reported. The last test checks the splitting of names on its own, without a reporter.
 */
#include "test_runner/reporters/junit_reporter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "test_runner/output_sink.h"
#include "test_runner/terminal/report_output.h"
#include "tests/e2e/report_consumers.h"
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
using Kind = TestOutcome::Kind;

// These names hold no markup characters, so they appear unchanged in the expected XML. Made into
// descriptors without an explicit kind, they come out under class "integration".
constexpr std::string_view kCompute = "generated_compute_exchange_graph_runs_end_to_end";
constexpr std::string_view kHost = "generated_host_exchange_graph_runs_end_to_end";
constexpr std::string_view kMultiEpoch = "generated_multi_epoch_host_exchange_runs_end_to_end";
constexpr std::string_view kRemote = "generated_remote_tile_d2h_runs_end_to_end";

// One test_finished call.
struct Finished {
  std::string_view name;
  TestOutcome outcome;
  // Left empty in most rows, which the document shows as a time of 0.
  std::optional<nanoseconds> time;
  std::string output;
};

// A whole run through a fresh reporter: the declaration, the results, the end.
std::string run_document(const std::vector<Finished>& results, const RunCounters& counters,
                         bool show_output = false) {
  StringSink sink;
  ReportOutput out(sink, nullptr, false);
  const auto reporter = make_junit_reporter(out, ReporterSettings{.show_output = show_output});
  // The checks here are EXPECT, not ASSERT, because an ASSERT can only be used in a function that
  // returns void.
  EXPECT_TRUE(reporter->run_started(counters.total, std::nullopt));
  for (const Finished& result : results) {
    const TestDescriptor test = test_named(result.name);
    EXPECT_TRUE(reporter->test_started(test));
    // The running counters can stay at their defaults, because the reporter takes its totals from
    // the ones given to run_finished.
    EXPECT_TRUE(reporter->test_finished(test, result.outcome, result.time, result.output, {}));
  }
  const auto success = reporter->run_finished(counters);
  EXPECT_TRUE(success);
  // An EXPECT does not stop the function, so the value is read only when there is one.
  if (success) {
    EXPECT_EQ(*success, counters.failed == 0);
  }
  return sink.text;
}

std::string example_document(std::string_view file) {
  const std::string path =
      std::string(NAVO_SOURCE_DIR) + "/tests/fixtures/junit/" + std::string(file);
  // Binary mode keeps line ends as they are in the file, since the comparison is byte for byte and
  // includes the document's final line feed.
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened fails the test here and then yields an empty string, so the
  // comparison fails as well.
  EXPECT_TRUE(in) << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The passed count is what remains: counters(4, 3, 0) gives 1. The numbers are unsigned, so failed
// plus ignored must not exceed total, or the count wraps around.
RunCounters counters(std::size_t total, std::size_t failed, std::size_t ignored) {
  RunCounters run;
  run.total = total;
  run.failed = failed;
  run.ignored = ignored;
  run.passed = total - failed - ignored;
  return run;
}

// The example documents beside the schema are golden documents of this format.
TEST(JunitReporter, WritesTheExampleDocuments) {
  const std::string report =
      "\nthread 'generated_remote_tile_d2h_runs_end_to_end' (4242) panicked at "
      "crates/navo-runtime/tests/hardware_e2e:47:5:\n"
      "V410 remote D2H test runner failed with exit status: 1\n";
  struct Row {
    std::string_view file;
    std::vector<Finished> results;
    RunCounters run;
    bool show_output = false;
  };
  // The rows cover a run with every test ignored, one with every test passed, a failure with
  // captured text, small outputs that try the CDATA rule, and a mix of outcomes. In the last, a
  // timeout counts as a failure, so three of its four tests are failed; it alone asks for the
  // output of passed tests, and the text given to its timeout must not appear.
  const Row rows[] = {
      {"ex1_default.xml",
       {{kCompute, {Kind::Ignored}},
        {kHost, {Kind::Ignored}},
        {kMultiEpoch, {Kind::Ignored}},
        {kRemote, {Kind::Ignored}}},
       counters(4, 0, 4)},
      {"ex2_all_pass_include_ignored.xml",
       {{kCompute, {Kind::Passed}},
        {kHost, {Kind::Passed}},
        {kMultiEpoch, {Kind::Passed}},
        {kRemote, {Kind::Passed}}},
       counters(4, 0, 0)},
      {"ex3_failed_in_suite.xml", {{kRemote, {Kind::Failed}, {}, report}}, counters(1, 1, 0)},
      {"ex4_cdata_rule.xml",
       {{"cdata_0", {Kind::Failed}, {}, "a"},
        {"cdata_1", {Kind::Failed}, {}, "a\n"},
        {"cdata_2", {Kind::Failed}, {}, "\n\n"},
        {"cdata_3", {Kind::Failed}, {}, "]]>"},
        {"cdata_4", {Kind::Failed}, {}, "<?x"}},
       counters(5, 5, 0)},
      {"ex5_outcome_rows.xml",
       {{kCompute, {Kind::TimeLimitExceeded}, milliseconds(1250), "not written"},
        {kHost,
         {Kind::FailedWithMessage, "panicked after reporting success"},
         milliseconds(12'500),
         "note: panicked after reporting success"},
        {kMultiEpoch, {Kind::Passed}, std::chrono::microseconds(1500), "hello\n"},
        {kRemote, {Kind::Failed}}},
       counters(4, 3, 0),
       true},
  };
  for (const Row& row : rows) {
    // Names the fixture in the failure message, since the rows share one check.
    SCOPED_TRACE(row.file);
    EXPECT_EQ(run_document(row.results, row.run, row.show_output), example_document(row.file));
  }
}

// Each row runs a single test and compares the whole document, so a stray byte around the test
// case element fails too.
TEST(JunitReporter, OutputAndCasesByOutcome) {
  struct Row {
    std::string_view what;
    Finished result;
    bool show_output;
    std::string_view want;  // the test case element
  };
  // The failed row shows what happens to a line feed: it leaves the CDATA section as the reference
  // &#xA; and an empty section follows, which keeps the document on one line. The two timed rows
  // show the number format: 2000 ms is written as 2 and 5 ms as 0.005. The measured row's
  // "summary" text must not appear.
  const Row rows[] = {
      {"passed, output not asked for",
       {kHost, {Kind::Passed}, {}, "out"},
       false,
       R"(<testcase classname="integration" name="generated_host_exchange_graph_runs_end_to_end" time="0"/>)"},
      {"passed, nothing to show",
       {kHost, {Kind::Passed}, milliseconds(2000), ""},
       true,
       R"(<testcase classname="integration" name="generated_host_exchange_graph_runs_end_to_end" time="2"/>)"},
      {"failed, output shown whatever the setting",
       {kHost, {Kind::Failed}, {}, "x\n"},
       false,
       R"(<testcase classname="integration" name="generated_host_exchange_graph_runs_end_to_end" time="0"><failure type="assert"/><system-out><![CDATA[x]]>&#xA;<![CDATA[]]></system-out></testcase>)"},
      {"failed with a message, nothing captured",
       {kHost, {Kind::FailedWithMessage, "panicked after reporting success"}},
       false,
       R"(<testcase classname="integration" name="generated_host_exchange_graph_runs_end_to_end" time="0"><failure message="panicked after reporting success" type="assert"/></testcase>)"},
      {"ignored writes nothing", {kHost, {Kind::Ignored}, {}, "x"}, true, ""},
      {"measured",
       {kHost, {Kind::Measured, "summary"}, milliseconds(5)},
       false,
       R"(<testcase classname="benchmark::integration" name="generated_host_exchange_graph_runs_end_to_end" time="0.005"/>)"},
  };
  // The counts are fixed because each row passes counters(1, 0, 0), even when its outcome is a
  // failure or ignored: the suite's attributes follow the counters, not the results.
  const std::string head =
      R"(<?xml version="1.0" encoding="UTF-8"?><testsuites><testsuite name="test" package="test" id="0" errors="0" failures="0" tests="1" skipped="0" >)";
  const std::string tail = "<system-out/><system-err/></testsuite></testsuites>\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(run_document({row.result}, counters(1, 0, 0), row.show_output),
              head + std::string(row.want) + tail);
  }
}

// Captured output with an escape sequence and names with markup characters and line breaks
// still make a well-formed document, and a reader gets the names back unchanged.
TEST(JunitReporter, DocumentStaysWellFormedWhateverTheText) {
  // A raw line feed or tab in an XML attribute is read back as a space, so the name survives only
  // if both are written as character references.
  const std::string odd_name = "a \"b\" & <c>\nd\te";
  // Quotes of both kinds, markup and a CR LF pair. An XML parser turns a raw CR LF into one line
  // feed, so the carriage return must be escaped to come back.
  const std::string message = "it's <bad> & \"worse\"\r\nsecond line";
  StringSink sink;
  ReportOutput out(sink, nullptr, false);
  const auto reporter = make_junit_reporter(out, ReporterSettings{});
  ASSERT_TRUE(reporter->run_started(2, std::nullopt));
  // The bytes 0x1b and 0x01 are not allowed in XML 1.0, 0xFF is never valid UTF-8, and "]]>" would
  // end a CDATA section early.
  ASSERT_TRUE(reporter->test_finished(test_named(odd_name), {Kind::Failed}, std::nullopt,
                                      "\x1b[31mred\x1b[0m\x01\xFF]]>\n", {}));
  ASSERT_TRUE(reporter->test_finished(test_named(kHost), {Kind::FailedWithMessage, message},
                                      std::nullopt, "", {}));
  ASSERT_TRUE(reporter->run_finished(counters(2, 2, 0)));
  const std::string& document = sink.text;
  // The first line feed is also the last byte, so the ones in the names, the message and the
  // output were all escaped.
  EXPECT_EQ(document.find('\n'), document.size() - 1) << "one line";
  EXPECT_EQ(document.find('\x1b'), std::string::npos);

  if (e2e::junit_schema_missing().empty()) {  // else the JunitSchema tests skip, saying why
    const e2e::ConsumerResult schema = e2e::validate_junit_schema(document);
    EXPECT_TRUE(schema.skip_reason.empty() && schema.accepted)
        << schema.skip_reason << schema.output;
  }
  const e2e::ConsumerResult read = e2e::read_junit(document);
  // Comes after the checks that need no reader, so those still count when the reader cannot run.
  if (!read.skip_reason.empty()) GTEST_SKIP() << read.skip_reason;
  EXPECT_TRUE(read.accepted) << read.output;
  // The two escape bytes, 0x01 and 0xFF each come back as U+FFFD, while "]]>" and the line feed
  // come back unchanged. The second case has no out line because nothing was captured for it.
  EXPECT_EQ(read.output,
            "suite test tests=2 failures=2 errors=0 skipped=0\n"
            "case 'integration' 'a \"b\" & <c>\\nd\\te' time=0.0 failure(assert)\n"
            "  out='\\ufffd[31mred\\ufffd[0m\\ufffd\\ufffd]]>\\n'\n"
            "case 'integration' 'generated_host_exchange_graph_runs_end_to_end' time=0.0 "
            "failure(assert, 'it\\'s <bad> & \"worse\"\\r\\nsecond line')\n");
}

// Outputs handed over by the run loop are taken, not copied, and give the same document; a large
// output reaches the sink in pieces, none much larger than 1 MiB.
TEST(JunitReporter, HandedOverOutputsGiveTheSameDocumentInPieces) {
  // Grows in steps of 25 bytes until it reaches 5 MiB, several times the spill size. Each step
  // holds "]]>", "<?", a CR LF pair, an invalid byte and an escape byte, so the escaping is at
  // work in all of the pieces.
  std::string large;
  while (large.size() < (std::size_t{5} << 20)) large += "line of text ]]> <? \r\n\xFF\x1b\n";
  const std::vector<Finished> results = {
      {kCompute, {Kind::Failed}, {}, large},
      {kHost, {Kind::Passed}, {}, "shown\r\n"},
      {kMultiEpoch, {Kind::FailedWithMessage, "panicked after reporting success"}, {}, "x\n"},
      {kRemote, {Kind::TimeLimitExceeded}, {}, "not written"},
  };
  // The expected text comes from the overload that takes a string view, so the two ways of
  // finishing a test are compared with each other.
  const std::string want = run_document(results, counters(4, 3, 0), true);
  PieceSink sink;
  ReportOutput out(sink, nullptr, false);
  const auto reporter = make_junit_reporter(out, ReporterSettings{.show_output = true});
  ASSERT_TRUE(reporter->run_started(4, std::nullopt));
  for (const Finished& result : results) {
    // A fresh buffer for each call, because the reporter may empty it; the strings in results stay
    // whole.
    ByteBuffer output(result.output);
    ASSERT_TRUE(
        reporter->test_finished(test_named(result.name), result.outcome, result.time, output, {}));
    // The timeout's bytes have no place in the document, so the reporter does not take them. The
    // other three outcomes are kept, as show_output is set, and must leave the buffer empty.
    if (result.outcome.kind != Kind::TimeLimitExceeded) {
      EXPECT_TRUE(output.empty());
    }
  }
  ASSERT_TRUE(reporter->run_finished(counters(4, 3, 0)));
  EXPECT_EQ(sink.text, want);
  // The margin of 128 KiB is twice the size of the pieces that the reporter hands over, which
  // leaves room for the piece that carries the buffer past the spill size.
  EXPECT_LE(sink.largest, ReportOutput::kSpillSize + (std::size_t{128} << 10));
}

TEST(JunitReporter, WritesOnlyTheDeclarationUntilTheRunEnds) {
  StringSink sink;
  ReportOutput out(sink, nullptr, false);
  const auto reporter = make_junit_reporter(out, ReporterSettings{});
  // The reporter ignores the optional second argument, so the 7 must not show in the text.
  ASSERT_TRUE(reporter->run_started(2, 7));
  EXPECT_EQ(sink.text, R"(<?xml version="1.0" encoding="UTF-8"?>)");
  const TestDescriptor remote = test_named(kRemote);
  const TestDescriptor compute = test_named(kCompute);
  ASSERT_TRUE(reporter->test_started(compute));
  ASSERT_TRUE(reporter->test_started(remote));
  // This test then finishes as passed, and the earlier notice has no effect on its result.
  ASSERT_TRUE(reporter->test_timed_out(compute));
  ASSERT_TRUE(reporter->test_finished(remote, {Kind::Passed}, std::nullopt, "", {}));
  ASSERT_TRUE(reporter->test_finished(compute, {Kind::Passed}, std::nullopt, "", {}));
  // The one write is the flush in run_started; starting, timing out and finishing tests reach the
  // sink not at all.
  EXPECT_EQ(sink.writes, 1U);

  // The cases come in the order the tests finished, and writing them takes them out.
  ASSERT_TRUE(reporter->run_finished(counters(2, 0, 0)));
  EXPECT_EQ(sink.writes, 2U);
  const std::size_t first = sink.text.find(kRemote);
  const std::size_t second = sink.text.find(kCompute);
  // Checked first because npos is the largest value: with the second name absent, the order check
  // below would pass by mistake. An absent first name fails that check by itself.
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  sink.text.clear();
  // A second end without new results would write the old cases again if the first had left them in
  // the list.
  ASSERT_TRUE(reporter->run_finished(counters(0, 0, 0)));
  EXPECT_EQ(sink.text.find("<testcase"), std::string::npos);
}

TEST(JunitReporter, HasNoListingForm) {
  StringSink sink;
  ReportOutput out(sink, nullptr, false);
  const auto reporter = make_junit_reporter(out, ReporterSettings{});
  // No run is started here, so the XML declaration is not written either and the sink must stay
  // empty.
  const IoResult results[] = {reporter->discovery_started(),
                              reporter->test_discovered(test_named(kHost), "test"),
                              reporter->discovery_finished(DiscoveryCounters{})};
  for (const IoResult& result : results) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), R"(Custom { kind: NotFound, error: "not yet implemented!" })");
  }
  EXPECT_EQ(sink.text, "");
}

TEST(JunitReporter, ReturnsTheWriteError) {
  // The limit falls inside the second flush: the declaration takes 38 bytes, which leaves 7 for
  // the rest, just enough for "<testsu".
  FailingSink sink(45);
  ReportOutput out(sink, nullptr, false);
  const auto reporter = make_junit_reporter(out, ReporterSettings{});
  ASSERT_TRUE(reporter->run_started(0, std::nullopt));
  // With no results there are no cases to write, so the error comes from the flush at the end of
  // the document.
  const auto end = reporter->run_finished(counters(0, 0, 0));
  ASSERT_FALSE(end);
  // The sink's error code must come through the output and the reporter unchanged.
  EXPECT_EQ(end.error().os_code, EPIPE);
  EXPECT_EQ(sink.text, R"(<?xml version="1.0" encoding="UTF-8"?><testsu)");
}

TEST(JunitNames, ByKind) {
  struct Row {
    std::string_view name;
    TestKind kind;
    std::string_view class_name;
    std::string_view test_name;
  };
  // In the Doc row with extra spaces the first " - " is at 11, so the parts are the text before 11
  // and the text from 14 on; trimming removes the spaces left around both, and the later " - "
  // stays in the test name. The Integration row with "a::b" shows that only Unit names split at
  // "::".
  const Row rows[] = {
      {kHost, TestKind::Integration, "integration", kHost},
      {"a::b", TestKind::Integration, "integration", "a::b"},
      {"x", TestKind::Unknown, "unknown", "x"},
      {"module::inner::works", TestKind::Unit, "module::inner", "works"},
      {"a:::b", TestKind::Unit, "a", ":b"},
      {"works", TestKind::Unit, "unit", "works"},
      {"src/lib.rs - Exchange::run (line 12)", TestKind::Doc, "src/lib.rs",
       "Exchange::run (line 12)"},
      {"  src/a.rs  -  item - more ", TestKind::Doc, "src/a.rs", "item - more"},
      {" lonely ", TestKind::Doc, "doc", "lonely"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The descriptor is a temporary that is gone after this line; the names stay valid because
    // they are strings of their own.
    const JunitNames names = junit_names(test_named(row.name, row.kind));
    EXPECT_EQ(names.class_name, row.class_name);
    EXPECT_EQ(names.test_name, row.test_name);
  }
}

}  // namespace
}  // namespace test_runner
