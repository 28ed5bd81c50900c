#include "test_runner/reporters/junit_reporter.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "test_runner/text/seconds_text.h"
#include "test_runner/terminal/report_output.h"
#include "test_runner/text/xml_text.h"

namespace test_runner {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A copy of one test_finished call, taken when it is made.
struct CollectedResult {
  TestDescriptor test;
  TestOutcome outcome;
  std::chrono::nanoseconds duration;
  std::string output;
};

class JunitReporter final : public Reporter {
 public:
  JunitReporter(ReportOutput& out, bool show_output) : out_(out), show_output_(show_output) {}

  IoResult discovery_started() override { return not_supported(); }
  IoResult test_discovered(const TestDescriptor&, std::string_view) override {
    return not_supported();
  }
  IoResult discovery_finished(const DiscoveryCounters&) override { return not_supported(); }

  IoResult run_started(std::size_t, std::optional<std::uint64_t>) override {
    out_.write(R"(<?xml version="1.0" encoding="UTF-8"?>)");
    return out_.flush();
  }

  IoResult test_started(const TestDescriptor&) override { return {}; }
  IoResult test_timed_out(const TestDescriptor&) override { return {}; }

  IoResult test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                         std::optional<std::chrono::nanoseconds> exec_time, std::string_view output,
                         const RunCounters&) override {
    results_.push_back(CollectedResult{
        test, outcome, exec_time.value_or(std::chrono::nanoseconds(0)), std::string(output)});
    return {};
  }

  Result<bool, IoError> run_finished(const RunCounters& counters) override {
    std::string document = "<testsuites>";
    document += R"(<testsuite name="test" package="test" id="0" errors="0" failures=")";
    document += std::to_string(counters.failed);
    document += R"(" tests=")";
    document += std::to_string(counters.total);
    document += R"(" skipped=")";
    document += std::to_string(counters.ignored);
    document += R"(" >)";
    for (const CollectedResult& result : results_) append_test_case(document, result);
    results_.clear();
    document += "<system-out/><system-err/></testsuite></testsuites>\n";
    out_.write(document);
    IoResult written = out_.flush();
    if (!written) return Unexpected{std::move(written).error()};
    return counters.failed == 0;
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
    append_xml_attribute(document, class_prefix);
    append_xml_attribute(document, names.class_name);
    document += R"(" name=")";
    append_xml_attribute(document, names.test_name);
    document += R"(" time=")";
    document += seconds_text(result.duration);
    document += '"';
  }

  static void append_system_out(std::string& document, std::string_view output) {
    document += "<system-out>";
    append_cdata(document, output);
    document += "</system-out>";
  }

  void append_test_case(std::string& document, const CollectedResult& result) const {
    using Kind = TestOutcome::Kind;
    switch (result.outcome.kind) {
      case Kind::Ignored:
        return;
      case Kind::Passed:
        append_case_start(document, result);
        if (show_output_ && !result.output.empty()) {
          document += '>';
          append_system_out(document, result.output);
          document += "</testcase>";
        } else {
          document += "/>";
        }
        return;
      case Kind::Failed:
      case Kind::FailedWithMessage:
        append_case_start(document, result);
        if (result.outcome.kind == Kind::Failed) {
          document += R"(><failure type="assert"/>)";
        } else {
          document += R"(><failure message=")";
          append_xml_attribute(document, result.outcome.text);
          document += R"(" type="assert"/>)";
        }
        if (!result.output.empty()) append_system_out(document, result.output);
        document += "</testcase>";
        return;
      case Kind::TimeLimitExceeded:
        append_case_start(document, result);
        document += R"(><failure type="timeout"/></testcase>)";
        return;
      case Kind::Measured:
        append_case_start(document, result, "benchmark::");
        document += "/>";
        return;
    }
  }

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
      for (std::size_t found = name.find("::"); found != std::string_view::npos;
           found = name.find("::", found + 2)) {
        split = found;
      }
      if (split == std::string_view::npos) return {"unit", std::string(name)};
      return {std::string(name.substr(0, split)), std::string(name.substr(split + 2))};
    }
    case TestKind::Doc: {
      const std::size_t split = name.find(" - ");
      if (split == std::string_view::npos) return {"doc", std::string(trim(name))};
      return {std::string(trim(name.substr(0, split))), std::string(trim(name.substr(split + 3)))};
    }
  }
  return {"unknown", std::string(name)};
}

std::unique_ptr<Reporter> make_junit_reporter(ReportOutput& out, const ReporterSettings& settings) {
  return std::make_unique<JunitReporter>(out, settings.show_output);
}

}  // namespace test_runner
