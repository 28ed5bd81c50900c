/*
 * Turns the events of a test run into single characters and short lines on out_, and flushes after
 * each event that writes, so the text is not held back until the end. run_started has to come
 * before the results, because the total it stores appears in every progress mark and later decides
 * on the closing ignore note. test_finished then moves two counters, the results written so far
 * and the characters on the current line, which together place and fill the marks. run_finished
 * adds the sections and the summary and hands back whether the run succeeded.
 */
#include "test_runner/reporters/terse_reporter.h"

#include <string>

#include "test_runner/reporters/human_text.h"

namespace test_runner {

namespace {

// Result characters on one line; the progress mark follows the last of them.
constexpr std::size_t kLineWidth = 87;

}  // namespace

IoResult TerseReporter::discovery_started() { return {}; }

IoResult TerseReporter::test_discovered(const TestDescriptor& test, std::string_view kind_word) {
  write_discovered(out_, test, kind_word);
  return out_.flush();
}

IoResult TerseReporter::discovery_finished(const DiscoveryCounters&) { return {}; }

IoResult TerseReporter::run_started(std::size_t test_count, std::optional<std::uint64_t> seed) {
  expected_total_ = test_count;
  write_run_start(out_, test_count, seed);
  return out_.flush();
}

IoResult TerseReporter::test_started(const TestDescriptor&) { return {}; }

IoResult TerseReporter::test_timed_out(const TestDescriptor& test) {
  write_timed_out(out_, test);
  return out_.flush();
}

IoResult TerseReporter::test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                                      std::optional<std::chrono::nanoseconds>, std::string_view,
                                      const RunCounters&) {
  using Kind = TestOutcome::Kind;
  IoResult written;
  switch (outcome.kind) {
    case Kind::Passed:
      written = write_character(".", Colour::Green);
      break;
    case Kind::Ignored:
      written = write_character("i", Colour::Yellow);
      break;
    case Kind::Failed:
    case Kind::FailedWithMessage:
    case Kind::TimeLimitExceeded: {
      // A failure stands on a line of its own; a line of characters before it ends early.
      if (line_column_ != 0) write_progress();
      // Counted after the early mark, which covers the earlier results alone: after five passes
      // the mark reads 5/10 and this failure becomes the sixth result. line_column_ stays 0, so a
      // second failure in a row writes no mark.
      ++results_written_;
      std::string name(test.name);
      name += " --- ";
      out_.write(name);
      written = out_.write_coloured("FAILED", Colour::Red);
      if (written) out_.write("\n");
      break;
    }
    case Kind::Measured:
      if (settings_.multi_threaded) out_.write(name_prefix(test));
      written = out_.write_coloured("bench", Colour::Cyan);
      if (written) out_.write(": " + outcome.text + "\n");
      break;
  }
  if (!written) return written;
  return out_.flush();
}

Result<bool, IoError> TerseReporter::run_finished(const RunCounters& counters) {
  // Starts as success, so a section skipped by its condition does not stop the chain; the first
  // failed write skips the rest and becomes the returned error.
  IoResult written;
  if (settings_.show_output) written = write_section(out_, "successes", counters.successes);
  if (written && counters.failed != 0) written = write_section(out_, "failures", counters.failures);
  if (written) written = write_summary(out_, counters);
  if (!written) return Unexpected{std::move(written).error()};
  // The total is that of run_started: one ignored test out of two selected gets no note.
  if (expected_total_ == 1 && counters.ignored_tests.size() == 1) {
    const TestDescriptor& test = counters.ignored_tests.front().first;
    if (test.ignore_message) {
      std::string note = "test: ";
      note += test.name;
      note += ", ignore_message: ";
      note += *test.ignore_message;
      note += "\n\n";
      out_.write(note);
    }
  }
  if (IoResult flushed = out_.flush(); !flushed) return Unexpected{std::move(flushed).error()};
  return counters.succeeded();
}

// Both counters move only after a successful write. The 87th character of a line brings the mark
// and sets the column back to 0.
IoResult TerseReporter::write_character(std::string_view character, Colour colour) {
  if (IoResult written = out_.write_coloured(character, colour); !written) return written;
  ++results_written_;
  ++line_column_;
  if (line_column_ == kLineWidth) write_progress();
  return {};
}

// " {results_written}/{expected_total}\n"; the next character starts a new line.
void TerseReporter::write_progress() {
  // Failures count here too, so the number can exceed the characters shown.
  out_.write(" " + std::to_string(results_written_) + "/" + std::to_string(expected_total_) + "\n");
  line_column_ = 0;
}

std::unique_ptr<Reporter> make_terse_reporter(ReportOutput& out, const ReporterSettings& settings) {
  return std::make_unique<TerseReporter>(out, settings);
}

}  // namespace test_runner
