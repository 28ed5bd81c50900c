// The colour sequences the runner makes from the system's terminfo database, compared with what
// the system's tput writes for the same entries: setaf for every colour below the entry's colour
// count (up to 16) and the reset (sgr0, else sgr with nine zero parameters, else op). Then whole
// coloured runs of hardware_e2e_fake, one for each distinct set of colour strings, compared byte
// for byte with the plain report whose coloured words are wrapped in tput's sequences.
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

// Whether `text` has a %-escape: a '%' anywhere but at the end starts one (or makes the string
// malformed, which the expansion reports); a '%' that ends the string is plain text (tvi9065's
// sgr0 ends in one). Written independently of the expansion.
bool has_escape(std::string_view text) {
  const std::size_t percent = text.find('%');
  return percent != std::string_view::npos && percent + 1 < text.size();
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
      ADD_FAILURE() << "setaf " << n << ": " << foreground.error().message;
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
    ADD_FAILURE() << reset << ": " << sequence.error().message;
    return key;
  }
  if (reset == "sgr") {
    check.script += "sgr 0 0 0 0 0 0 0 0 0\n";
    check.want += *sequence;
  } else if (!has_escape(text)) {
    check.script += reset + "\n";
    check.want += *sequence;
  } else {
    check.escaped_reset = reset;
    check.escaped_reset_want = *sequence;
  }
  return key + "|" + reset + "=" + text;
}

// Calls `visit(file, entry)` once for each compiled entry file in `directory` (links followed,
// each file once) with the entry as read, or nothing when it cannot be read.
template <typename Visit>
void for_each_entry(const fs::path& directory, Visit visit) {
  std::set<fs::path> seen;
  std::error_code error;
  for (const auto& letter : fs::directory_iterator(directory, error)) {
    if (!letter.is_directory()) continue;
    for (const auto& file : fs::directory_iterator(letter.path())) {
      const fs::path real = fs::canonical(file.path(), error);
      if (error || !fs::is_regular_file(real) || !seen.insert(real).second) continue;
      std::ifstream in(real, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      visit(file.path(), test_runner::parse_terminfo_entry(bytes.str()));
    }
  }
}

// One check for each distinct set of colour strings among the entries in `directory`: entries
// with the same strings expand the same way. Every entry must be readable.
std::map<std::string, Check> plan_directory(const fs::path& directory, std::size_t& entries) {
  std::map<std::string, Check> checks;
  for_each_entry(directory, [&](const fs::path& file, const auto& entry) {
    SCOPED_TRACE(file.string());
    EXPECT_TRUE(entry.has_value()) << "the database's own entry is not read";
    if (!entry) return;
    ++entries;
    Check check{directory, file.filename().string()};
    const std::string key = plan(*entry, check);
    if (check.script.empty() && check.escaped_reset.empty()) return;
    ++checks.emplace(key, check).first->second.covered;
  });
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

// One whole run for each distinct set of the strings a run uses: the colour count as far as it
// decides which of Red (1), Green (2) and Yellow (3) are coloured, setaf, and the reset.
struct RunCheck {
  std::string name;   // an entry with these strings
  int colours = 0;    // the colour count, at most 4
  std::string reset;  // the reset capability, or empty
  bool reset_escaped = false;
  std::size_t covered = 0;
};

std::map<std::string, RunCheck> plan_runs(const fs::path& directory, std::size_t& entries) {
  std::map<std::string, RunCheck> runs;
  for_each_entry(directory, [&](const fs::path& file, const auto& entry) {
    if (!entry) return;  // reported by ColourSequencesMatch
    ++entries;
    RunCheck run{file.filename().string(), std::min(entry->colour_count(), 4)};
    run.reset = reset_capability(*entry);
    std::string key = std::to_string(run.colours);
    if (run.colours > 1) key += "|" + entry->strings.at("setaf");
    if (!run.reset.empty()) {
      const std::string& text = entry->strings.at(run.reset);
      run.reset_escaped = has_escape(text);
      key += "|" + run.reset + "=" + text;
    }
    ++runs.emplace(key, run).first->second.covered;
  });
  return runs;
}

// What tput writes for the entry `name` of the database `env` names, given `args`; its error
// output must be empty or `tolerated`.
std::string tput_output(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::string& tolerated = "") {
  const auto result = e2e::run_exe(tput_path(), {.args = args, .env = env});
  EXPECT_TRUE(result.err.empty() || result.err == tolerated) << result.err;
  return result.out;
}

// The sequences of one run's colours, as tput writes them.
struct Paint {
  std::string red, green, yellow, reset;
};

Paint paint_of(const RunCheck& run, const std::vector<std::string>& env) {
  Paint paint;
  auto setaf = [&](int n) {
    return n < run.colours ? tput_output({"-T", run.name, "setaf", std::to_string(n)}, env) : "";
  };
  paint.red = setaf(1);
  paint.green = setaf(2);
  paint.yellow = setaf(3);
  if (run.reset == "sgr") {
    paint.reset =
        tput_output({"-T", run.name, "sgr", "0", "0", "0", "0", "0", "0", "0", "0", "0"}, env);
  } else if (run.reset_escaped) {
    // tput expands a string of a capability without parameters only when given one; it then
    // reports the argument as an unknown capability.
    paint.reset = tput_output({"-T", run.name, run.reset, "0"}, env,
                              "tput: unknown terminfo capability '0'\n");
  } else if (!run.reset.empty()) {
    paint.reset = tput_output({"-T", run.name, run.reset}, env);
  }
  return paint;
}

// `plain` (a report without colour) with its coloured words wrapped in `paint`'s sequences.
std::string painted(std::string plain, const Paint& paint) {
  const std::string ignored = "ignored, requires exclusive access to a physical V410";
  const std::pair<std::string, std::string> words[] = {
      {" ... " + ignored + "\n", " ... " + paint.yellow + ignored + paint.reset + "\n"},
      {" ... FAILED\n", " ... " + paint.red + "FAILED" + paint.reset + "\n"},
      {"\ntest result: ok.", "\ntest result: " + paint.green + "ok" + paint.reset + "."},
      {"\ntest result: FAILED.", "\ntest result: " + paint.red + "FAILED" + paint.reset + "."},
  };
  for (const auto& [word, coloured] : words) {
    for (std::size_t at = plain.find(word); at != std::string::npos;
         at = plain.find(word, at + coloured.size())) {
      plain.replace(at, word.size(), coloured);
    }
  }
  return plain;
}

// The runs compared: all four tests ignored (yellow and green), and all four failing (red).
struct RunKind {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int exit_code;
};
const RunKind kRunKinds[] = {
    {"ignored", {}, {}, 0},
    {"failing", {"--include-ignored"}, {"FAKE_RUNNER_EXIT=3"}, 101},
};

e2e::ExeResult run_fake(const RunKind& kind, const std::vector<std::string>& colour_args,
                        std::vector<std::string> env) {
  std::vector<std::string> args = kind.args;
  args.insert(args.end(), colour_args.begin(), colour_args.end());
  args.insert(args.end(), {"--test-threads", "1"});
  env.insert(env.end(), kind.env.begin(), kind.env.end());
  return e2e::run_exe(e2e::build_path("hardware_e2e_fake"), {.args = args, .env = env});
}

// The whole runs of one database in parts, each part every kParts-th distinct set of run
// strings, so that CTest runs the parts side by side (a sanitized build takes minutes for them).
constexpr std::size_t kParts = 4;

struct RunsPart {
  const char* directory;
  std::size_t part;
};

// How CTest's test names show a part: "/usr/share/terminfo, part 2 of 4".
void PrintTo(const RunsPart& runs, std::ostream* out) {
  *out << runs.directory << ", part " << runs.part + 1 << " of " << kParts;
}

class TerminfoRunsAgainstTput : public ::testing::TestWithParam<RunsPart> {};

TEST_P(TerminfoRunsAgainstTput, WholeColouredRunsMatch) {
  const fs::path directory = GetParam().directory;
  const std::size_t part = GetParam().part;
  ASSERT_FALSE(tput_path().empty()) << "tput is missing (package ncurses-bin)";
  std::error_code error;
  if (!fs::is_directory(directory, error)) GTEST_SKIP() << directory << " does not exist";
  std::size_t entries = 0;
  const auto runs = plan_runs(directory, entries);
  if (entries == 0) GTEST_SKIP() << "no compiled entries in " << directory;

  std::vector<e2e::ExeResult> plain;
  for (const RunKind& kind : kRunKinds) {
    plain.push_back(run_fake(kind, {"--color", "never"}, e2e::base_env()));
    ASSERT_EQ(plain.back().exit_code, kind.exit_code) << plain.back().err;
  }
  const std::vector<std::string> tput_env = {"PATH=/usr/bin:/bin",
                                             "TERMINFO=" + directory.string()};
  std::size_t index = 0;
  std::size_t checked = 0;
  for (const auto& [key, run] : runs) {
    if (index++ % kParts != part) continue;
    ++checked;
    SCOPED_TRACE(testing::Message() << run.name << " (" << run.covered << " entries)");
    const Paint paint = paint_of(run, tput_env);
    std::vector<std::string> env = e2e::base_env();
    env.insert(env.end(), {"TERM=" + run.name, "TERMINFO=" + directory.string()});
    for (std::size_t k = 0; k < std::size(kRunKinds); ++k) {
      SCOPED_TRACE(kRunKinds[k].name);
      const auto coloured = run_fake(kRunKinds[k], {"--color", "always"}, env);
      EXPECT_EQ(coloured.exit_code, kRunKinds[k].exit_code) << coloured.err;
      EXPECT_EQ(coloured.err, plain[k].err);
      EXPECT_EQ(e2e::mask_variable(coloured.out), e2e::mask_variable(painted(plain[k].out, paint)));
    }
  }
  std::cout << directory.string() << ": " << entries << " entries, " << runs.size()
            << " distinct sets of run strings, " << checked << " of them in part " << part + 1
            << " of " << kParts << ", each run whole and compared with tput\n";
}

INSTANTIATE_TEST_SUITE_P(SystemDatabase, TerminfoAgainstTput,
                         ::testing::Values("/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '/', '_');
                           return name.substr(1);
                         });

std::vector<RunsPart> runs_parts() {
  std::vector<RunsPart> parts;
  for (const char* directory : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"}) {
    for (std::size_t part = 0; part < kParts; ++part) parts.push_back({directory, part});
  }
  return parts;
}

INSTANTIATE_TEST_SUITE_P(SystemDatabase, TerminfoRunsAgainstTput, ::testing::ValuesIn(runs_parts()),
                         [](const auto& info) {
                           std::string name = info.param.directory;
                           std::replace(name.begin(), name.end(), '/', '_');
                           return name.substr(1) + "_part_" + std::to_string(info.param.part + 1);
                         });

}  // namespace
