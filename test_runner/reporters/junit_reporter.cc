/*
 * Gathers the results of a test run in memory and turns them into JUnit XML when the run ends.
 * Both ways of finishing a test go through collect, which appends one entry to results_, and
 * keeps_output decides for both whether the captured bytes go with it. run_finished opens the
 * suite with the counters it is given, passes the entries in order to write_test_case, and empties
 * the list whether or not the writing worked. Write failures come back through write_spilling and
 * flush, so a plain write shows its failure at one of those later calls.
 */
#include "test_runner/reporters/junit_reporter.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "test_runner/terminal/report_output.h"
#include "test_runner/text/byte_buffer.h"
#include "test_runner/text/seconds_text.h"
#include "test_runner/text/xml_text.h"

namespace test_runner {

namespace {

// The result is a view into text and must not outlive it. Text of white space alone gives an empty
// view; past that check a last non-space character must exist, so the length cannot underflow. For
// " lonely " the first is at 1 and the last at 6, giving 6 - 1 + 1 = 6 characters.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A copy of one test_finished call, taken when it is made. The output is kept only when the
// document will hold it.
struct CollectedResult {
  TestDescriptor test;
  TestOutcome outcome;
  // Zero when the call gave no time, which is written as time="0".
  std::chrono::nanoseconds duration;
  ByteBuffer output;
};

// Pieces of the document are handed to the output once they reach this size, so that large
// captured outputs are escaped and written a piece at a time.
constexpr std::size_t kPieceSize = std::size_t{64} << 10;

class JunitReporter final : public Reporter {
 public:
  JunitReporter(ReportOutput& out, bool show_output) : out_(out), show_output_(show_output) {}

  IoResult discovery_started() override { return not_supported(); }
  IoResult test_discovered(const TestDescriptor&, std::string_view) override {
    return not_supported();
  }
  IoResult discovery_finished(const DiscoveryCounters&) override { return not_supported(); }

  IoResult run_started(std::size_t test_count, std::optional<std::uint64_t>) override {
    // One result per test at most: the list never moves while it grows.
    results_.reserve(test_count);
    out_.write(R"(<?xml version="1.0" encoding="UTF-8"?>)");
    return out_.flush();
  }

  // Neither call leaves a trace in the document: a test is shown as timed out only when its final
  // outcome is TimeLimitExceeded.
  IoResult test_started(const TestDescriptor&) override { return {}; }
  IoResult test_timed_out(const TestDescriptor&) override { return {}; }

  IoResult test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                         std::optional<std::chrono::nanoseconds> exec_time, std::string_view output,
                         const RunCounters&) override {
    collect(test, outcome, exec_time).output = keeps_output(outcome) ? output : std::string_view();
    return {};
  }

  Result<bool, IoError> run_finished(const RunCounters& counters) override {
    std::string head = "<testsuites>";
    head += R"(<testsuite name="test" package="test" id="0" errors="0" failures=")";
    head += std::to_string(counters.failed);
    head += R"(" tests=")";
    head += std::to_string(counters.total);
    head += R"(" skipped=")";
    head += std::to_string(counters.ignored);
    head += R"(" >)";
    out_.write(head);
    IoResult written;
    for (CollectedResult& result : results_) {
      written = write_test_case(result);
      // The closing tags are skipped too, so after an error the document stays unfinished.
      if (!written) break;
      result.output = ByteBuffer();  // written: its memory goes back at once
    }
    // Comes before the error check, so a failed write leaves no entries behind either and a later
    // run_finished cannot write a case twice.
    results_.clear();
    if (!written) return Unexpected{std::move(written).error()};
    out_.write("<system-out/><system-err/></testsuite></testsuites>\n");
    written = out_.flush();
    if (!written) return Unexpected{std::move(written).error()};
    // The verdict comes from the counters, not from the collected outcomes. Failed tests give the
    // value false; an error means that the document could not be written.
    return counters.succeeded();
  }

 protected:
  // Takes the output instead of copying it: the run loop needs it no more.
  IoResult test_finished_taking_output(const TestDescriptor& test, const TestOutcome& outcome,
                                       std::optional<std::chrono::nanoseconds> exec_time,
                                       ByteBuffer& output, const RunCounters&) override {
    CollectedResult& result = collect(test, outcome, exec_time);
    // When the outcome has no place for output, the caller's buffer is left as it was.
    if (keeps_output(outcome)) result.output = std::move(output);
    return {};
  }

 private:
  static IoResult not_supported() {
    return Unexpected{IoError::custom("NotFound", "not yet implemented!")};
  }

  // "<testcase classname="C" name="N" time="X"", the tag left open.
  static void append_case_start(std::string& document, const CollectedResult& result,
                                std::string_view class_prefix = {}) {
    const JunitNames names = junit_names(result.test);
    document += R"(<testcase classname=")";
    // The prefix joins the class name with nothing between: "benchmark::" and "integration" give
    // "benchmark::integration".
    append_xml_attribute(document, class_prefix);
    append_xml_attribute(document, names.class_name);
    document += R"(" name=")";
    append_xml_attribute(document, names.test_name);
    document += R"(" time=")";
    document += seconds_text(result.duration);
    document += '"';
  }

  // Whether the element of a result with this outcome holds the captured output.
  bool keeps_output(const TestOutcome& outcome) const {
    using Kind = TestOutcome::Kind;
    // Must agree with write_test_case: an outcome that is given a system-out element there has to
    // be listed here too, or its output is already gone when the case is written.
    return outcome.kind == Kind::Failed || outcome.kind == Kind::FailedWithMessage ||
           (outcome.kind == Kind::Passed && show_output_);
  }

  CollectedResult& collect(const TestDescriptor& test, const TestOutcome& outcome,
                           std::optional<std::chrono::nanoseconds> exec_time) {
    // The reference points into results_, so callers use it at once and do not keep it while more
    // results are added.
    return results_.emplace_back(CollectedResult{
        test, outcome, exec_time.value_or(std::chrono::nanoseconds(0)), ByteBuffer()});
  }

  // "<system-out>", the output by the CDATA rule, "</system-out>": escaped a piece at a time,
  // each piece handed to the output as it is done.
  IoResult write_system_out(std::string_view output) {
    out_.write("<system-out>");
    CdataEncoder encoder(output);
    std::string piece;
    bool more = true;
    while (more) {
      piece.clear();
      more = encoder.append_some(piece, kPieceSize);
      // Runs for the last piece as well, since more is tested only after the piece has been handed
      // over.
      if (IoResult written = out_.write_spilling(piece); !written) return written;
    }
    out_.write("</system-out>");
    return {};
  }

  IoResult write_test_case(const CollectedResult& result) {
    using Kind = TestOutcome::Kind;
    std::string text;
    switch (result.outcome.kind) {
      case Kind::Ignored:
        // The test gets no element, yet it still counts in the suite's tests and skipped
        // attributes, which come from the counters.
        return {};
      case Kind::Passed:
        append_case_start(text, result);
        if (!show_output_ || result.output.empty()) {
          text += "/>";
          out_.write(text);
          return {};
        }
        text += '>';
        out_.write(text);
        if (IoResult written = write_system_out(result.output); !written) return written;
        out_.write("</testcase>");
        return {};
      case Kind::Failed:
      case Kind::FailedWithMessage:
        append_case_start(text, result);
        if (result.outcome.kind == Kind::Failed) {
          // The leading ">" closes the start tag that append_case_start left open; the message
          // form below does the same.
          text += R"(><failure type="assert"/>)";
        } else {
          text += R"(><failure message=")";
          append_xml_attribute(text, result.outcome.text);
          text += R"(" type="assert"/>)";
        }
        out_.write(text);
        if (!result.output.empty()) {
          if (IoResult written = write_system_out(result.output); !written) return written;
        }
        out_.write("</testcase>");
        return {};
      case Kind::TimeLimitExceeded:
        // Captured output is not written for a timeout, and keeps_output has already left it out
        // of the entry.
        append_case_start(text, result);
        text += R"(><failure type="timeout"/></testcase>)";
        break;
      case Kind::Measured:
        append_case_start(text, result, "benchmark::");
        text += "/>";
        break;
    }
    // Reached by the timeout and measured cases, whose whole element is in text; the other cases
    // return inside the switch.
    out_.write(text);
    return {};
  }

  // Held by reference, so the output must outlive the reporter.
  ReportOutput& out_;
  bool show_output_;
  std::vector<CollectedResult> results_;
};

}  // namespace

JunitNames junit_names(const TestDescriptor& test) {
  const std::string_view name = test.name;
  switch (test.kind) {
    case TestKind::Integration:
      return {"integration", std::string(name)};
    case TestKind::Unknown:
      return {"unknown", std::string(name)};
    case TestKind::Unit: {
      // The last of the separators found scanning from the left, so ":::" splits before ":".
      std::size_t split = std::string_view::npos;
      // The search resumes two characters on, so matches never overlap. In "a:::b" the one match
      // is at 1, giving "a" and ":b"; a search from the right would match at 2 and give "a:" and
      // "b".
      for (std::size_t found = name.find("::"); found != std::string_view::npos;
           found = name.find("::", found + 2)) {
        split = found;
      }
      if (split == std::string_view::npos) return {"unit", std::string(name)};
      return {std::string(name.substr(0, split)), std::string(name.substr(split + 2))};
    }
    case TestKind::Doc: {
      // Later separators stay in the test name: "a - b - c" gives "a" and "b - c".
      const std::size_t split = name.find(" - ");
      if (split == std::string_view::npos) return {"doc", std::string(trim(name))};
      return {std::string(trim(name.substr(0, split))), std::string(trim(name.substr(split + 3)))};
    }
  }
  // Reached only by a kind value that matches none of the cases above.
  return {"unknown", std::string(name)};
}

std::unique_ptr<Reporter> make_junit_reporter(ReportOutput& out, const ReporterSettings& settings) {
  return std::make_unique<JunitReporter>(out, settings.show_output);
}

}  // namespace test_runner
