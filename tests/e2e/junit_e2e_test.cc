// The JUnit document of the built executable: whole documents against the example documents,
// with times and thread ids masked, each validated with xmllint against the schema CI consumers
// use and read back by python3-junitparser.
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/report_consumers.h"
#include "tests/e2e/run_exe.h"

namespace {

// The backtrace note without its line feed, which the format writes in its own way.
const std::string kNote = e2e::kBacktraceNote.substr(0, e2e::kBacktraceNote.size() - 1);
// Stops just before the failures attribute, because the counts are what differ between the
// expected documents: a row goes on with its own text, such as failures="2" tests="4" skipped="0"
// >. The errors attribute is fixed at 0 here, so launch failures and exceeded time limits have to
// be counted under failures.
constexpr std::string_view kHead =
    R"(<?xml version="1.0" encoding="UTF-8"?><testsuites><testsuite name="test" package="test" id="0" errors="0" )";
// The suite's own output elements stay empty even when a case has output, which goes inside its
// testcase element. The line feed at the end belongs to the document and is part of the exact
// comparisons.
constexpr std::string_view kTail = "<system-out/><system-err/></testsuite></testsuites>\n";

// Runs a built executable with the JUnit format selected. The caller's arguments and variables are
// appended after the fixed ones, so a row needs to give only what is special to it.
e2e::ExeResult run_junit(std::string_view executable, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {}) {
  e2e::ExeOptions options{.args = {"-Z", "unstable-options", "--format", "junit"},
                          .env = e2e::base_env()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env.emplace_back("NAVO_BOOTSTRAP=1");
  options.env.insert(options.env.end(), env.begin(), env.end());
  return e2e::run_exe(e2e::build_path(executable), options);
}

std::string example(std::string_view file) {
  return e2e::read_text(e2e::source_path("tests/fixtures/junit/" + std::string(file)));
}

// Thread ids and measured test case times, as mask_variable masks them.
std::string masked(const std::string& document) { return e2e::mask_variable(document); }

// The schema accepts `document`; returns what junitparser read from it, with thread ids and
// times masked.
std::string consumers_read(const std::string& document) {
  // Without a configured schema, JunitSchema.AcceptsTheExampleDocuments says so by skipping.
  if (e2e::junit_schema_missing().empty()) {
    const e2e::ConsumerResult schema = e2e::validate_junit_schema(document);
    // EXPECT rather than ASSERT, since gtest's fatal assertions work only in functions returning
    // void. A validator that could not run also fails here: the schema was found to be configured,
    // so a skip reason must not pass for acceptance.
    EXPECT_TRUE(schema.skip_reason.empty() && schema.accepted)
        << schema.skip_reason << schema.output;
  }
  const e2e::ConsumerResult read = e2e::read_junit(document);
  EXPECT_TRUE(read.skip_reason.empty() && read.accepted) << read.skip_reason << read.output;
  // The class includes e and the minus sign so that a small number in exponent form is taken
  // whole: " time=1.5e-05 failure(assert)" becomes " time={T} failure(assert)". The match ends at
  // the next space or line feed, which leaves the rest of the case's line to be compared.
  static const std::regex time(R"( time=[0-9.e-]+)");
  return std::regex_replace(e2e::mask_variable(read.output), time, " time={T}");
}

// Why the consumers cannot run here (a tool is not installed), or empty.
std::string missing_consumer() {
  // Finds out by really reading a document instead of looking for the tool. Only the skip reason
  // counts: if the reader runs but rejects the example, the tests go ahead and report that as a
  // failure.
  const e2e::ConsumerResult read = e2e::read_junit(example("ex1_default.xml"));
  return read.skip_reason;
}

// The examples of this format are documents the schema accepts, and so is every document the
// tests below produce (checked as they read them) when a schema is configured.
TEST(JunitSchema, AcceptsTheExampleDocuments) {
  if (const std::string why = e2e::junit_schema_missing(); !why.empty()) GTEST_SKIP() << why;
  for (const char* file :
       {"ex1_default.xml", "ex2_all_pass_include_ignored.xml", "ex3_failed_in_suite.xml",
        "ex4_cdata_rule.xml", "ex5_outcome_rows.xml"}) {
    SCOPED_TRACE(file);
    const e2e::ConsumerResult schema = e2e::validate_junit_schema(example(file));
    // Fatal, unlike the next check: a validator that cannot run would say the same for each file,
    // while a rejected example should not hide the results of the others.
    ASSERT_TRUE(schema.skip_reason.empty()) << schema.skip_reason;
    EXPECT_TRUE(schema.accepted) << schema.output;
  }
}

// Builds the expected output of one failed case. Each line of text gets a CDATA section of its
// own, and the line feeds stand between the sections as character references, because a reference
// inside CDATA would be read as plain text. The output begins and ends with a line feed, hence the
// empty section at either end: "\nthread ...:\nmessage\n" gives four sections, two of them empty.
// `first` adds the backtrace note, which only the first failure of a run carries. The {TID} mark
// means the result can be compared only with a masked document.
std::string cdata_report(std::string_view name, std::string_view location, std::string_view message,
                         bool first) {
  std::string text =
      "<![CDATA[]]>&#xA;<![CDATA[thread '" + std::string(name) +
      "' ({TID}) panicked at crates/navo-runtime/tests/hardware_e2e:" + std::string(location) +
      ":]]>&#xA;<![CDATA[" + std::string(message) + "]]>&#xA;";
  if (first) text += "<![CDATA[" + std::string(kNote) + "]]>&#xA;";
  return text + "<![CDATA[]]>";
}

TEST(JunitDocument, MatchesTheExampleDocuments) {
  if (const std::string why = missing_consumer(); !why.empty()) GTEST_SKIP() << why;
  struct Row {
    std::string_view executable;
    std::vector<std::string> args;
    std::string_view file;
    std::string_view read;
  };
  // The same four cases seen from both sides: without --include-ignored they are only counted, as
  // skipped=4, and the reader finds no case to list; with it skipped falls to 0 and each case has
  // its line.
  const Row rows[] = {
      {"hardware_e2e_stand_in",
       {},
       "ex1_default.xml",
       "suite test tests=4 failures=0 errors=0 skipped=4\n"},
      // The stand-in runners print on standard error, so the document stays whole.
      {"hardware_e2e_stand_in",
       {"--include-ignored", "--test-threads", "1"},
       "ex2_all_pass_include_ignored.xml",
       "suite test tests=4 failures=0 errors=0 skipped=0\n"
       "case 'integration' 'generated_compute_exchange_graph_runs_end_to_end' time={T}\n"
       "case 'integration' 'generated_host_exchange_graph_runs_end_to_end' time={T}\n"
       "case 'integration' 'generated_multi_epoch_host_exchange_runs_end_to_end' time={T}\n"
       "case 'integration' 'generated_remote_tile_d2h_runs_end_to_end' time={T}\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const e2e::ExeResult result = run_junit(row.executable, row.args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Compared without masking, so the example file must match byte for byte, times included. That
    // works because these runs do not pass --report-time.
    EXPECT_EQ(result.out, example(row.file));
    EXPECT_EQ(consumers_read(result.out), row.read);
  }
}

// Each row states its result twice: `want` is the exact masked document, and `read` is what
// junitparser makes of it. The first catches a change in the bytes, the second a document that no
// longer means the same to a consumer.
TEST(JunitDocument, RunsOverTheFakeRunner) {
  if (const std::string why = missing_consumer(); !why.empty()) GTEST_SKIP() << why;
  struct Row {
    std::string_view what;
    std::string_view executable;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit_code;
    std::string want;
    std::string read;
  };
  // The two cases that run between the compute and the remote one. With a single test thread they
  // keep this place in the document.
  const std::string passing_cases =
      R"(<testcase classname="integration" name="generated_host_exchange_graph_runs_end_to_end" time="{T}"/>)"
      R"(<testcase classname="integration" name="generated_multi_epoch_host_exchange_runs_end_to_end" time="{T}"/>)";
  // The tests attribute counts selected cases only: the filter generated_host matches one name,
  // giving tests="1", and a filter that matches nothing still yields a whole document with status
  // 0. In `read`, captured text is quoted as Python's repr does it: double quotes when the text
  // holds only single ones, as in the first row, and single quotes with escapes when it holds both
  // kinds, as in the launch failure.
  const Row rows[] = {
      {"two failures; the second report is the example's",
       "hardware_e2e_fake",
       {},
       {"FAKE_RUNNER_EXIT_COMPUTE=1", "FAKE_RUNNER_EXIT_REMOTE_D2H=1"},
       101,
       std::string(kHead) + R"(failures="2" tests="4" skipped="0" >)" +
           R"(<testcase classname="integration" name="generated_compute_exchange_graph_runs_end_to_end" time="{T}"><failure type="assert"/><system-out>)" +
           cdata_report("generated_compute_exchange_graph_runs_end_to_end", "9:5",
                        "V410 test runner failed with exit status: 1", true) +
           "</system-out></testcase>" + passing_cases +
           R"(<testcase classname="integration" name="generated_remote_tile_d2h_runs_end_to_end" time="{T}"><failure type="assert"/><system-out><![CDATA[]]>&#xA;<![CDATA[thread 'generated_remote_tile_d2h_runs_end_to_end' ({TID}) panicked at crates/navo-runtime/tests/hardware_e2e:47:5:]]>&#xA;<![CDATA[V410 remote D2H test runner failed with exit status: 1]]>&#xA;<![CDATA[]]></system-out></testcase>)" +
           std::string(kTail),
       "suite test tests=4 failures=2 errors=0 skipped=0\n"
       "case 'integration' 'generated_compute_exchange_graph_runs_end_to_end' time={T} "
       "failure(assert)\n"
       "  out=\"\\nthread 'generated_compute_exchange_graph_runs_end_to_end' ({TID}) panicked "
       "at crates/navo-runtime/tests/hardware_e2e:9:5:\\nV410 test runner failed with exit "
       "status: 1\\n" +
           std::string(kNote) +
           "\\n\"\n"
           "case 'integration' 'generated_host_exchange_graph_runs_end_to_end' time={T}\n"
           "case 'integration' 'generated_multi_epoch_host_exchange_runs_end_to_end' time={T}\n"
           "case 'integration' 'generated_remote_tile_d2h_runs_end_to_end' time={T} "
           "failure(assert)\n"
           "  out=\"\\nthread 'generated_remote_tile_d2h_runs_end_to_end' ({TID}) panicked at "
           "crates/navo-runtime/tests/hardware_e2e:47:5:\\nV410 remote D2H test runner failed "
           "with exit status: 1\\n\"\n"},
      {"output capture off: no output element",
       "hardware_e2e_fake",
       {"--no-capture", "generated_host"},
       {"FAKE_RUNNER_SIGNAL=9"},
       101,
       std::string(kHead) + R"(failures="1" tests="1" skipped="0" >)" +
           R"(<testcase classname="integration" name="generated_host_exchange_graph_runs_end_to_end" time="{T}"><failure type="assert"/></testcase>)" +
           std::string(kTail),
       "suite test tests=1 failures=1 errors=0 skipped=0\n"
       "case 'integration' 'generated_host_exchange_graph_runs_end_to_end' time={T} "
       "failure(assert)\n"},
      {"time limit exceeded: the output is not written",
       "hardware_e2e_fake",
       {"--ensure-time", "generated_host"},
       {"NAVO_TEST_TIME_INTEGRATION=1,1", "FAKE_RUNNER_SLEEP_MS=20"},
       101,
       std::string(kHead) + R"(failures="1" tests="1" skipped="0" >)" +
           R"(<testcase classname="integration" name="generated_host_exchange_graph_runs_end_to_end" time="{T}"><failure type="timeout"/></testcase>)" +
           std::string(kTail),
       "suite test tests=1 failures=1 errors=0 skipped=0\n"
       "case 'integration' 'generated_host_exchange_graph_runs_end_to_end' time={T} "
       "failure(timeout)\n"},
      {"nothing selected",
       "hardware_e2e_fake",
       {"no_test_has_this_name"},
       {},
       0,
       std::string(kHead) + R"(failures="0" tests="0" skipped="0" >)" + std::string(kTail),
       "suite test tests=0 failures=0 errors=0 skipped=0\n"},
      {"launch failure text in the output",
       "hardware_e2e_missing",
       {"generated_remote"},
       {},
       101,
       std::string(kHead) + R"(failures="1" tests="1" skipped="0" >)" +
           R"(<testcase classname="integration" name="generated_remote_tile_d2h_runs_end_to_end" time="{T}"><failure type="assert"/><system-out>)" +
           cdata_report(
               "generated_remote_tile_d2h_runs_end_to_end", "46:10",
               R"(launch remote-tile V410 D2H test runner: Os { code: 2, kind: NotFound, message: "No such file or directory" })",
               true) +
           "</system-out></testcase>" + std::string(kTail),
       "suite test tests=1 failures=1 errors=0 skipped=0\n"
       "case 'integration' 'generated_remote_tile_d2h_runs_end_to_end' time={T} failure(assert)\n"
       "  out='\\nthread \\'generated_remote_tile_d2h_runs_end_to_end\\' ({TID}) panicked at "
       "crates/navo-runtime/tests/hardware_e2e:46:10:\\nlaunch remote-tile V410 D2H test runner: "
       "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }\\n" +
           std::string(kNote) + "\\n'\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The cases are ignored by default, so without --include-ignored none would run. One thread
    // fixes both the order of the cases and which failure comes first and so carries the backtrace
    // note.
    std::vector<std::string> args = {"--include-ignored", "--test-threads", "1"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const e2e::ExeResult result = run_junit(row.executable, args, row.env);
    EXPECT_EQ(result.exit_code, row.exit_code) << result.err;
    EXPECT_EQ(masked(result.out), row.want);
    // The consumers get the document as it was written, with real times and thread ids; masking is
    // applied to what they print.
    EXPECT_EQ(consumers_read(result.out), row.read);
  }
}

TEST(JunitDocument, TimesAreMeasuredSeconds) {
  if (const std::string why = missing_consumer(); !why.empty()) GTEST_SKIP() << why;
  const e2e::ExeResult result =
      run_junit("hardware_e2e_fake", {"--include-ignored", "--report-time", "generated_host"},
                {"FAKE_RUNNER_SLEEP_MS=20"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Accepts a non-zero decimal number without trailing zeros: 0.02, 1 and 1.5 match, while 0,
  // 0.020 and 1.0 do not. The runner's sleep of 20 ms keeps the measured time away from zero.
  static const std::regex document(
      R"re(<\?xml version="1.0" encoding="UTF-8"\?><testsuites><testsuite name="test" package="test" id="0" errors="0" failures="0" tests="1" skipped="0" ><testcase classname="integration" name="generated_host_exchange_graph_runs_end_to_end" time="(0\.[0-9]*[1-9]|[1-9][0-9]*(\.[0-9]*[1-9])?)"/><system-out/><system-err/></testsuite></testsuites>\n)re");
  EXPECT_TRUE(std::regex_match(result.out, document)) << result.out;
  // The returned text is not needed; the call is made for the expectations inside it.
  consumers_read(result.out);
}

// Cases appear in the order the tests finished: the compute case sleeps while the others end.
TEST(JunitDocument, CasesFollowTheFinishingOrder) {
  if (const std::string why = missing_consumer(); !why.empty()) GTEST_SKIP() << why;
  // Four threads let all four cases run at once, so the sleep of 1500 ms makes the compute case
  // finish last although it is listed first in a single-threaded run.
  const e2e::ExeResult result =
      run_junit("hardware_e2e_fake", {"--include-ignored", "--test-threads", "4"},
                {"FAKE_RUNNER_SLEEP_MS_COMPUTE=1500"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The time is a literal 0 because --report-time is not given, so the end of the document can be
  // compared unmasked.
  const std::string last =
      R"(<testcase classname="integration" name="generated_compute_exchange_graph_runs_end_to_end" time="0"/>)" +
      std::string(kTail);
  // Guards the subtraction below: with a shorter output it would wrap around and substr would
  // throw instead of the test failing with a message.
  ASSERT_GE(result.out.size(), last.size());
  EXPECT_EQ(result.out.substr(result.out.size() - last.size()), last) << result.out;
  consumers_read(result.out);
}

// Whatever bytes a test prints, XML readers get back exactly their lossy decoding: ill-formed
// UTF-8 and the control characters XML forbids as U+FFFD, and carriage returns as they were
// (a reader would turn one inside a CDATA section into a line feed).
TEST(JunitDocument, ReadersGetThePrintedTextBack) {
  if (const std::string why = missing_consumer(); !why.empty()) GTEST_SKIP() << why;
  struct Row {
    std::string_view printed;
    std::string_view want;  // what a reader gets
  };
  // The later rows hold text that is markup in XML, such as "]]>", which would end a CDATA section
  // early. In the last row the escape byte becomes one U+FFFD, \xFF another, and the cut-off
  // sequence \xE2\x82 a single one for its two bytes. The tab and \xC3\xA9 pass unchanged.
  // \xEF\xBF\xBE is well-formed UTF-8 for U+FFFE, which XML does not allow, so it is replaced as
  // well.
  const Row rows[] = {
      {"a\r\nb", "a\r\nb"},
      {"\r", "\r"},
      {"a\rb", "a\rb"},
      {"progress 10%\rprogress 20%\r\n", "progress 10%\rprogress 20%\r\n"},
      {"\r\r\n\n\r", "\r\r\n\n\r"},
      {"line\n\r\nnext\r\r", "line\n\r\nnext\r\r"},
      {"]]>\r<?x\r\n<![CDATA[\r", "]]>\r<?x\r\n<![CDATA[\r"},
      {"\x1b[31mred\x1b[0m\r\n\xFF\xE2\x82\r\t\xC3\xA9\xEF\xBF\xBE",
       "\xEF\xBF\xBD[31mred\xEF\xBF\xBD[0m\r\n\xEF\xBF\xBD\xEF\xBF\xBD\r\t\xC3\xA9\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) {
    // PrintToString escapes control characters, so a failing row can be told apart in the log.
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::string(row.printed)));
    const e2e::ExeResult result =
        run_junit("output_suite", {"--show-output", "--exact", "given_output_passes"},
                  {"BIG_OUTPUT_TEXT=" + std::string(row.printed)});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // XML readers normalize raw line ends, turning "\r\n" into "\n", so a carriage return survives
    // only as a character reference.
    EXPECT_EQ(result.out.find('\r'), std::string::npos) << "no raw carriage return";
    // The first line feed must be the last byte, so the printed ones have to be written as
    // references too.
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << "one line";
    consumers_read(result.out);

    const e2e::ConsumerResult by_junitparser = e2e::junit_outputs_by_junitparser(result.out);
    EXPECT_TRUE(by_junitparser.accepted) << by_junitparser.output;
    // The helper ends the text with a NUL, which marks where it stops even after trailing line
    // ends. It is added as a char, since the literal "\0" would append nothing.
    EXPECT_EQ(by_junitparser.output, std::string(row.want) + '\0');
    // A second, independent parser, so the result does not rest on how one library treats line
    // ends. Its output has no NUL at the end.
    const e2e::ConsumerResult by_libxml2 = e2e::junit_output_by_xmllint(result.out);
    EXPECT_TRUE(by_libxml2.accepted) << by_libxml2.output;
    EXPECT_EQ(by_libxml2.output, row.want);
  }
}

// Needs no consumer and so never skips: with --list the format option has no effect on standard
// output.
TEST(JunitDocument, ListingIsThePrettyListing) {
  const e2e::ExeResult junit = run_junit("hardware_e2e_stand_in", {"--list"});
  const e2e::ExeResult pretty = e2e::run_exe(e2e::build_path("hardware_e2e_stand_in"),
                                             {.args = {"--list"}, .env = e2e::base_env()});
  EXPECT_EQ(junit.exit_code, 0) << junit.err;
  EXPECT_EQ(junit.out, pretty.out);
  // Equality alone would also hold if both runs printed the same wrong thing, so the content is
  // checked as well.
  EXPECT_EQ(junit.out.find("<?xml"), std::string::npos);
  EXPECT_NE(junit.out.find("generated_compute_exchange_graph_runs_end_to_end: test\n"),
            std::string::npos)
      << junit.out;
}

}  // namespace
