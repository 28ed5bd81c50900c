/*
 * Assembles the wording that human-readable reports have in common and appends it to a
 * ReportOutput. Single lines are built in a local string and handed over in one call, while a
 * result section goes out in many small writes. Captured test output takes its own path: it is
 * split into UTF-8 pieces and written with spilling, so a sink error can surface halfway through a
 * section and is returned at once. The summary reuses the seconds formatter for the suite time.
 */
#include "test_runner/reporters/human_text.h"

#include <algorithm>
#include <cassert>

#include "test_runner/text/utf8.h"

namespace test_runner {

namespace {

// Writes `bytes` with every maximal ill-formed UTF-8 subsequence replaced by U+FFFD. Well-formed
// stretches and replacements alike are written spilling to the sink as they go: a large output
// is never decoded into a copy first, nor held whole in the pending text, however much of it is
// ill-formed.
IoResult write_lossy_utf8(ReportOutput& out, std::string_view bytes) {
  Utf8Pieces pieces(bytes);
  while (const auto piece = pieces.next()) {
    const std::string_view text = piece->well_formed ? piece->bytes : kReplacementCharacter;
    if (IoResult written = out.write_spilling(text); !written) return written;
  }
  return {};
}

}  // namespace

std::string fixed_seconds(std::chrono::nanoseconds duration, int decimals) {
  // More than nine decimals would make `scale` exceed a billion and `unit` zero, and the division
  // below would then divide by zero.
  assert(duration.count() >= 0 && decimals >= 0 && decimals <= 9);
  std::uint64_t scale = 1;  // 10^decimals
  for (int i = 0; i < decimals; ++i) scale *= 10;
  const std::uint64_t unit = 1'000'000'000 / scale;  // nanoseconds per last digit
  // Rounding happens before the split into seconds and fraction, so a carry reaches the whole
  // seconds: 1'999'500'000 ns with three decimals gives 2000 units and reads "2.000".
  const std::uint64_t rounded = (static_cast<std::uint64_t>(duration.count()) + unit / 2) / unit;
  std::string text = std::to_string(rounded / scale);
  if (decimals > 0) {
    const std::string fraction = std::to_string(rounded % scale);
    text += '.';
    // The remainder loses its leading zeros as a number, so they are put back: 5 ms with two
    // decimals leaves "1", padded to "01".
    text.append(static_cast<std::size_t>(decimals) - fraction.size(), '0');
    text += fraction;
  }
  return text;
}

std::string name_prefix(const TestDescriptor& test) {
  std::string_view mode;
  // The first matching mode wins, so an expected panic hides either build mode.
  if (!test.ignore) {
    if (test.expected_failure != ExpectedFailure::No) {
      mode = "should panic";
    } else if (test.build_must_fail) {
      mode = "compile fail";
    } else if (test.build_only) {
      mode = "compile";
    }
  }
  std::string prefix = "test ";
  prefix += test.name;
  if (!mode.empty()) {
    prefix += " - ";
    prefix += mode;
  }
  prefix += " ... ";
  return prefix;
}

void write_run_start(ReportOutput& out, std::size_t count, std::optional<std::uint64_t> seed) {
  std::string line = "\nrunning " + std::to_string(count) + (count == 1 ? " test" : " tests");
  // Tests for presence, not value: a seed of 0 is still printed.
  if (seed) line += " (shuffle seed: " + std::to_string(*seed) + ")";
  line += '\n';
  out.write(line);
}

void write_timed_out(ReportOutput& out, const TestDescriptor& test) {
  std::string line = "test ";
  line += test.name;
  line += " has been running for over 60 seconds\n";
  out.write(line);
}

IoResult write_section(ReportOutput& out, std::string_view title,
                       const std::vector<TestOutput>& tests) {
  std::string title_line = "\n";
  title_line += title;
  title_line += ":\n";

  std::vector<std::string_view> names;
  names.reserve(tests.size());
  // Sorting a separate list of names leaves `tests` alone, so the outputs below keep their list
  // order.
  for (const auto& entry : tests) names.push_back(entry.first.name);
  std::sort(names.begin(), names.end());  // string_view compares bytes as unsigned char

  out.write(title_line);
  const bool any_output = std::any_of(
      tests.begin(), tests.end(), [](const TestOutput& entry) { return !entry.second.empty(); });
  // The extra blank line belongs to the outputs; without any, the two title lines follow each
  // other directly.
  if (any_output) {
    out.write("\n");
    for (const auto& [test, output] : tests) {
      if (output.empty()) continue;
      out.write("---- ");
      out.write(test.name);
      out.write(" stdout ----\n");
      if (IoResult written = write_lossy_utf8(out, output); !written) return written;
      // Ends an output that lacks a final line feed; one that has it is followed by a blank line.
      out.write("\n");
    }
  }
  out.write(title_line);
  for (const std::string_view name : names) {
    out.write("    ");
    out.write(name);
    out.write("\n");
  }
  return {};
}

IoResult write_summary(ReportOutput& out, const RunCounters& counters) {
  out.write("\ntest result: ");
  IoResult coloured = counters.succeeded() ? out.write_coloured("ok", Colour::Green)
                                           : out.write_coloured("FAILED", Colour::Red);
  if (!coloured) return coloured;
  const auto count = [](std::size_t n) { return std::to_string(n); };
  out.write(". " + count(counters.passed) + " passed; " + count(counters.failed) + " failed; " +
            count(counters.ignored) + " ignored; " + count(counters.measured) + " measured; " +
            count(counters.filtered_out) + " filtered out; finished in " +
            fixed_seconds(counters.suite_time, 2) + "s\n\n");
  return {};
}

void write_discovered(ReportOutput& out, const TestDescriptor& test, std::string_view kind_word) {
  std::string line(test.name);
  line += ": ";
  line += kind_word;
  line += '\n';
  out.write(line);
}

}  // namespace test_runner
