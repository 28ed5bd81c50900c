// The colour sequences the runner makes from the system's terminfo database, compared with what
// the system's tput writes for the same entries: setaf for every colour below the entry's colour
// count (up to 16) and the reset (sgr0, else sgr with nine zero parameters, else op).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_runner/terminal/terminal_description.h"
#include "test_runner/terminal/terminfo_entry.h"
#include "tests/e2e/run_exe.h"

namespace {

namespace fs = std::filesystem;
using test_runner::TerminalDescription;

std::string tput_path() {
  for (const char* path : {"/usr/bin/tput", "/bin/tput"}) {
    if (fs::exists(path)) return path;
  }
  return {};
}

// What tput is asked for one entry: commands for tput -S, one a line, and the bytes expected
// back; and a reset string with %-escapes, which tput expands only when given a parameter.
struct Check {
  fs::path directory;
  std::string name;  // the entry's file name, given to tput -T
  std::string script;
  std::string want;
  std::string escaped_reset;  // "sgr0" or "op", or empty
  std::string escaped_reset_want;
  std::size_t covered = 0;  // entries with the same strings
};

// Whether `text` has a '%' that no escape can start with (at the end, or before a character
// that no %-escape begins with). Independent of the expansion, for strings it rejects.
bool has_stray_percent(std::string_view text) {
  constexpr std::string_view kStarts = "%cdoxXspPg'{l+-*/m&|^=><AO!~i?te;:# .0123456789";
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') continue;
    if (at + 1 == text.size() || kStarts.find(text[at + 1]) == std::string_view::npos) return true;
    ++at;
  }
  return false;
}

// The reset capability the runner uses: the first of sgr0, sgr and op that the entry has.
std::string reset_capability(const TerminalDescription& entry) {
  for (const char* name : {"sgr0", "sgr", "op"}) {
    if (entry.strings.contains(name)) return name;
  }
  return {};
}

// Adds what the runner writes for `entry` to `check`, and returns the strings it came from.
std::string plan(const TerminalDescription& entry, Check& check) {
  std::string key;
  const int colours = std::min(entry.colour_count(), 16);
  for (int n = 0; n < colours; ++n) {
    const auto foreground = entry.foreground_sequence(n);
    if (!foreground) {
      EXPECT_TRUE(has_stray_percent(entry.strings.at("setaf"))) << foreground.error().message;
      break;
    }
    check.script += "setaf " + std::to_string(n) + "\n";
    check.want += *foreground;
    key = std::to_string(colours) + "|" + entry.strings.at("setaf");
  }
  const std::string reset = reset_capability(entry);
  if (reset.empty()) return key;
  const std::string& text = entry.strings.at(reset);
  const auto sequence = entry.reset_sequence();
  if (!sequence) {
    EXPECT_TRUE(has_stray_percent(text)) << sequence.error().message;
    return key;
  }
  if (reset == "sgr") {
    check.script += "sgr 0 0 0 0 0 0 0 0 0\n";
    check.want += *sequence;
  } else if (text.find('%') == std::string::npos) {
    check.script += reset + "\n";
    check.want += *sequence;
  } else {
    check.escaped_reset = reset;
    check.escaped_reset_want = *sequence;
  }
  return key + "|" + reset + "=" + text;
}

// One check for each distinct set of colour strings among the entries in `directory`: entries
// with the same strings expand the same way. Every entry must be readable.
std::map<std::string, Check> plan_directory(const fs::path& directory, std::size_t& entries) {
  std::map<std::string, Check> checks;
  std::set<fs::path> seen;
  std::error_code error;
  for (const auto& letter : fs::directory_iterator(directory, error)) {
    if (!letter.is_directory()) continue;
    for (const auto& file : fs::directory_iterator(letter.path())) {
      const fs::path real = fs::canonical(file.path(), error);
      if (error || !fs::is_regular_file(real) || !seen.insert(real).second) continue;
      SCOPED_TRACE(file.path().string());
      std::ifstream in(real, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      const auto entry = test_runner::parse_terminfo_entry(bytes.str());
      EXPECT_TRUE(entry.has_value()) << "the database's own entry is not read";
      if (!entry) continue;
      ++entries;
      Check check{directory, file.path().filename().string()};
      const std::string key = plan(*entry, check);
      if (check.script.empty() && check.escaped_reset.empty()) continue;
      ++checks.emplace(key, check).first->second.covered;
    }
  }
  return checks;
}

class TerminfoAgainstTput : public ::testing::TestWithParam<const char*> {};

TEST_P(TerminfoAgainstTput, ColourSequencesMatch) {
  const fs::path directory = GetParam();
  const std::string tput = tput_path();
  ASSERT_FALSE(tput.empty()) << "tput is missing (package ncurses-bin)";
  std::error_code error;
  if (!fs::is_directory(directory, error)) GTEST_SKIP() << directory << " does not exist";
  std::size_t entries = 0;
  const auto checks = plan_directory(directory, entries);
  if (entries == 0) GTEST_SKIP() << "no compiled entries in " << directory;

  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TERMINFO=" + directory.string()};
  for (const auto& [key, check] : checks) {
    SCOPED_TRACE(testing::Message() << check.name << " (" << check.covered << " entries)");
    if (!check.script.empty()) {
      const auto result = e2e::run_exe(
          tput, {.args = {"-T", check.name, "-S"}, .env = env, .stdin_data = check.script});
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(result.out, check.want) << "tput commands:\n" << check.script;
    }
    if (!check.escaped_reset.empty()) {
      // tput expands a string of a capability without parameters only when given one; it may
      // then report the argument as an unknown capability.
      const auto result =
          e2e::run_exe(tput, {.args = {"-T", check.name, check.escaped_reset, "0"}, .env = env});
      EXPECT_TRUE(result.err.empty() || result.err == "tput: unknown terminfo capability '0'\n")
          << result.err;
      EXPECT_EQ(result.out, check.escaped_reset_want) << check.escaped_reset;
    }
  }
  std::cout << directory.string() << ": " << entries << " entries, " << checks.size()
            << " distinct sets of colour strings compared with tput\n";
}

INSTANTIATE_TEST_SUITE_P(SystemDatabase, TerminfoAgainstTput,
                         ::testing::Values("/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '/', '_');
                           return name.substr(1);
                         });

}  // namespace
