/*
 * Builds the help from the same option table that the argument scan uses. help_text walks the
 * table in order, skips hidden options and joins the entries. Each entry is a head from entry_head
 * followed by the lines of pack_description, which cuts a description at its line feeds and has
 * pack_line wrap each piece. No state is kept between calls, and widths are counted in bytes.
 */
#include "test_runner/command_line/help_text.h"

#include "test_runner/command_line/option_table.h"

namespace test_runner {

namespace {

// A description line ends at column 78 at the latest, 24 + 54, unless a single word is longer than
// 54.
constexpr std::size_t kDescriptionColumn = 24;
constexpr std::size_t kDescriptionWidth = 54;

constexpr std::string_view kTrailer =
    "The FILTER string is tested against the name of all tests, and only those\n"
    "tests whose names contain the filter are run. Multiple filter strings may\n"
    "be passed, which will run all tests matching any of the filters.\n"
    "\n"
    "By default, all tests are run in parallel. This can be altered with the\n"
    "--test-threads flag when running tests (set it to 1).\n"
    "\n"
    "By default, the tests are run in alphabetical order. Use --shuffle to run\n"
    "the tests in random order. Pass the generated \"shuffle seed\" to\n"
    "--shuffle-seed to run the tests in the same order again. Note that\n"
    "--shuffle and --shuffle-seed do not affect whether the tests are run in\n"
    "parallel.\n"
    "\n"
    "All tests have their standard output and standard error captured by default.\n"
    "This can be overridden with the --no-capture flag to a value other than \"0\".\n"
    "Logging is not captured by default.\n"
    "\n"
    "Test Attributes:\n"
    "\n"
    "    `[[navo::test]]`         - Marks a function as a test to run. The function\n"
    "                               takes no arguments.\n"
    "    `[[navo::bench]]`        - Marks a function as a benchmark to run. The\n"
    "                               function takes one argument, the benchmark\n"
    "                               handle.\n"
    "    `[[navo::should_panic]]` - Marks a test function (also marked\n"
    "                               `[[navo::test]]`) that passes only when it\n"
    "                               raises a failure. An expected text may be given,\n"
    "                               `[[navo::should_panic(\"text\")]]`, which the\n"
    "                               failure message must then contain.\n"
    "    `[[navo::ignore]]`       - Marks a test function that normal runs ignore.\n"
    "                               Running with --ignored or --include-ignored will run\n"
    "                               these tests.\n";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The line being built stays in `current` until a word no longer fits, so the last one is pushed
// after the loop.
void pack_line(std::string_view line, std::size_t width, std::vector<std::string>& out) {
  std::string current;
  std::size_t at = 0;
  while (true) {
    while (at < line.size() && is_space(line[at])) ++at;
    if (at == line.size()) break;
    std::size_t end = at;
    while (end < line.size() && !is_space(line[end])) ++end;
    const std::string_view word = line.substr(at, end - at);
    at = end;
    // The 1 is the joining space: at width 54, 49 characters and a word of 4 make 54 and stay
    // together, while a word of 5 starts a new line. An empty `current` takes a word of any
    // length, so an overlong word never pushes an empty line before it.
    if (!current.empty() && current.size() + 1 + word.size() > width) {
      out.push_back(std::move(current));
      // A moved-from string has no guaranteed content, so it is emptied before reuse.
      current.clear();
    }
    if (!current.empty()) current += ' ';
    current += word;
  }
  if (!current.empty()) out.push_back(std::move(current));
}

std::string entry_head(const OptionSpec& option) {
  std::string head = "    ";
  if (option.letter != '\0') {
    head += '-';
    head += option.letter;
    head += option.long_name.empty() ? " " : ", ";
  } else {
    // Four spaces take the place of a letter such as "-q, ", so that long names line up with or
    // without one.
    head += "    ";
  }
  if (!option.long_name.empty()) {
    head += "--";
    head += option.long_name;
    // This space stays even without a value and counts in the head's length: with no letter, a
    // name of 12 characters gives 8 + 2 + 12 + 1 = 23.
    head += ' ';
  }
  head += option.value;
  return head;
}

}  // namespace

std::string option_help_entry(const OptionSpec& option) {
  const std::string indent(kDescriptionColumn, ' ');
  std::string help = entry_head(option);
  const std::size_t head_size = help.size();
  const std::vector<std::string> lines = pack_description(option.description, kDescriptionWidth);
  if (lines.empty()) return help;
  // A head of 23 gets one space of padding; from 24 on the description column is already used up,
  // so the text moves to the next line.
  if (head_size < kDescriptionColumn) {
    help.append(kDescriptionColumn - head_size, ' ');
  } else {
    help += '\n';
    help += indent;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      help += '\n';
      help += indent;
    }
    help += lines[i];
  }
  return help;
}

std::vector<std::string> pack_description(std::string_view description, std::size_t width) {
  std::vector<std::string> out;
  std::string_view rest = trim(description);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    pack_line(rest.substr(0, end), width, out);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

std::string help_text(std::optional<std::string_view> program) {
  std::string help = "Usage: ";
  help += program.value_or("...");
  help += " [OPTIONS] [FILTERS...]\n\nOptions:\n";
  bool first = true;
  for (const OptionSpec& option : option_table()) {
    if (option.hidden) continue;
    if (!first) help += '\n';
    first = false;
    help += option_help_entry(option);
  }
  // Entries carry no final line end: the first feed closes the last entry, the other two leave two
  // blank lines.
  help += "\n\n\n";
  help += kTrailer;
  return help;
}

}  // namespace test_runner
