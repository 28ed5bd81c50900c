/*
 * Turns the events of a listing or a run into console text. A result line is put together from a
 * name prefix, an outcome word, an optional time and a newline; settings_.multi_threaded decides
 * which of test_started and test_finished writes the prefix, so both must test it the same way or
 * the prefix would be doubled or lost. Coloured words, sections and the summary report an output
 * error at once, and that error ends the operation before its flush. For the plain writes, the
 * result of the closing flush is what the caller gets.
 */
#include "test_runner/reporters/pretty_reporter.h"

#include <string>

#include "test_runner/reporters/human_text.h"
#include "test_runner/terminal/report_output.h"

namespace test_runner {

namespace {

// The name prefix; a plain test's is written in pieces rather than built first, since it is
// written once for every test of a run.
void write_name_prefix(ReportOutput& out, const TestDescriptor& test) {
  // An ignored test counts as plain even when it expects a failure: with ignore and
  // ExpectedFailure::Yes the prefix is "test t ... ", without " - should panic".
  const bool plain = test.ignore || (test.expected_failure == ExpectedFailure::No &&
                                     !test.build_must_fail && !test.build_only);
  if (!plain) {
    out.write(name_prefix(test));
    return;
  }
  out.write("test ");
  out.write(test.name);
  out.write(" ... ");
}

}  // namespace

IoResult PrettyReporter::discovery_started() { return {}; }

IoResult PrettyReporter::test_discovered(const TestDescriptor& test, std::string_view kind_word) {
  write_discovered(out_, test, kind_word);
  return out_.flush();
}

IoResult PrettyReporter::discovery_finished(const DiscoveryCounters& counters) {
  // Zero takes the plural too: 0 gives "0 tests", 1 gives "1 test".
  const auto counted = [](std::size_t n, std::string_view word) {
    std::string text = std::to_string(n) + " ";
    text += word;
    if (n != 1) text += 's';
    return text;
  };
  // The blank line sets the counts apart from the listed names, so an empty listing goes without
  // it.
  if (counters.tests != 0 || counters.benchmarks != 0) out_.write("\n");
  out_.write(counted(counters.tests, "test") + ", " + counted(counters.benchmarks, "benchmark") +
             "\n");
  return out_.flush();
}

IoResult PrettyReporter::run_started(std::size_t test_count, std::optional<std::uint64_t> seed) {
  write_run_start(out_, test_count, seed);
  return out_.flush();
}

IoResult PrettyReporter::test_started(const TestDescriptor& test) {
  // With several tests in flight, another test's line could land between this prefix and its
  // outcome, so the prefix waits for test_finished.
  if (settings_.multi_threaded) return {};
  write_name_prefix(out_, test);
  return out_.flush();
}

IoResult PrettyReporter::test_timed_out(const TestDescriptor& test) {
  write_timed_out(out_, test);
  return out_.flush();
}

IoResult PrettyReporter::test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                                       std::optional<std::chrono::nanoseconds> exec_time,
                                       std::string_view, const RunCounters&) {
  if (settings_.multi_threaded) write_name_prefix(out_, test);
  // The order of these steps is the layout of the line; an error leaves the line unfinished and is
  // returned without a flush.
  if (IoResult written = write_outcome(test, outcome); !written) return written;
  if (IoResult written = write_time(test, exec_time); !written) return written;
  out_.write("\n");
  return out_.flush();
}

// Keeps two kinds of failure apart: an error means the report could not be written, while a value
// of false means it was written and the counters do not show success. Each step runs only if the
// one before it succeeded.
Result<bool, IoError> PrettyReporter::run_finished(const RunCounters& counters) {
  IoResult written = write_sections(counters);
  if (written) written = write_summary(out_, counters);
  if (written) written = out_.flush();
  if (!written) return Unexpected{std::move(written).error()};
  return counters.succeeded();
}

IoResult PrettyReporter::write_sections(const RunCounters& counters) {
  if (settings_.show_output) {
    if (IoResult written = write_section(out_, "successes", counters.successes); !written) {
      return written;
    }
  }
  // This also skips the time limit section, so a test over its limit has to be counted in failed
  // to be listed.
  if (counters.failed == 0) return {};
  // When every failure is a time limit failure, this list is empty and its heading is left out.
  if (!counters.failures.empty()) {
    if (IoResult written = write_section(out_, "failures", counters.failures); !written) {
      return written;
    }
  }
  if (counters.time_limit_failures.empty()) return {};
  return write_section(out_, "failures (time limit exceeded)", counters.time_limit_failures);
}

IoResult PrettyReporter::write_outcome(const TestDescriptor& test, const TestOutcome& outcome) {
  using Kind = TestOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Passed:
      return out_.write_coloured("ok", Colour::Green);
    // Both kinds give the same word; a failure message is not part of the result line.
    case Kind::Failed:
    case Kind::FailedWithMessage:
      return out_.write_coloured("FAILED", Colour::Red);
    case Kind::Ignored:
      if (test.ignore_message) {
        std::string text = "ignored, ";
        text += *test.ignore_message;
        return out_.write_coloured(text, Colour::Yellow);
      }
      return out_.write_coloured("ignored", Colour::Yellow);
    case Kind::TimeLimitExceeded:
      return out_.write_coloured("FAILED (time limit exceeded)", Colour::Red);
    // Just the word "bench" is coloured; the measurement follows plain, as in "bench: 12 ns/iter".
    case Kind::Measured: {
      if (IoResult written = out_.write_coloured("bench", Colour::Cyan); !written) return written;
      out_.write(": " + outcome.text);
      return {};
    }
  }
  return {};
}

// " <{seconds}s>", red from the critical threshold of the test's kind, yellow from its warn
// threshold, plain below.
IoResult PrettyReporter::write_time(const TestDescriptor& test,
                                    std::optional<std::chrono::nanoseconds> time) {
  if (!settings_.time_report || !time) return {};
  // The text is rounded to three decimals but the colour is chosen from the exact time: with a
  // critical threshold of 1000 ms, one nanosecond less still reads "<1.000s>" and is yellow.
  const std::string annotation = " <" + fixed_seconds(*time, 3) + "s>";
  const TimeThresholds limits = settings_.time_report->thresholds(test.kind);
  // Tested before warn, since a critical time normally passes the warn threshold as well and would
  // come out yellow.
  if (*time >= limits.critical) return out_.write_coloured(annotation, Colour::Red);
  if (*time >= limits.warn) return out_.write_coloured(annotation, Colour::Yellow);
  out_.write(annotation);
  return {};
}

std::unique_ptr<Reporter> make_pretty_reporter(ReportOutput& out,
                                               const ReporterSettings& settings) {
  return std::make_unique<PrettyReporter>(out, settings);
}

}  // namespace test_runner
