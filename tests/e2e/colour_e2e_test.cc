// Colour in the human-readable report, end to end: hardware_e2e_fake run with TERM naming
// entries of the system's terminfo database (and entries compiled by tic from the fixtures),
// its output compared byte for byte with the report whose coloured words are wrapped in the
// sequences that the system's tput gives for the same terminal. --color auto is checked on a
// real pseudo-terminal.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <stdlib.h>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_exe.h"
#include "tests/support/scratch_dir.h"

namespace {

using e2e::env_with;

// Launches hardware_e2e_fake as a child process and compares its coloured output with text
// assembled in the test process. paint_of asks tput for a terminal's sequences, Paint::wrap puts
// them round a word, and passing_report or ignored_report sets the wrapped words into a whole
// report; run_fake supplies the real output, whose times are masked before a whole-report
// comparison. The parameterized suite repeats this over a list of terminals, sharing one cache of
// sequences and one directory of compiled fixture entries. The other tests cover runs that must
// stay plain, entries that end the run with an error, and automatic colouring, where a
// pseudo-terminal takes the place of captured output.
const std::vector<std::string> kNames = {
    "generated_compute_exchange_graph_runs_end_to_end",
    "generated_host_exchange_graph_runs_end_to_end",
    "generated_multi_epoch_host_exchange_runs_end_to_end",
    "generated_remote_tile_d2h_runs_end_to_end",
};
// ignored_report wraps this whole string, so the comma and the reason lie between the yellow
// sequence and the reset, not just the word "ignored".
const std::string kIgnored = "ignored, requires exclusive access to a physical V410";

// The first candidate that exists wins. With neither present the result is a name that says so,
// which then stands where the program's path would in the launch.
std::string tput_path() {
  for (const char* path : {"/usr/bin/tput", "/bin/tput"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return "tput-is-missing";
}

// The bytes tput writes for `capability` of `term`, or nothing when tput fails (the terminal
// lacks the capability). `terminfo` is the database directory for fixture entries.
std::optional<std::string> tput(const std::string& term, const std::string& terminfo,
                                const std::vector<std::string>& capability) {
  // The terminal is named by -T, not by a TERM variable. The capability and its parameters follow
  // as separate arguments, so {"setaf", "2"} runs as tput -T term setaf 2.
  std::vector<std::string> args = {"-T", term};
  args.insert(args.end(), capability.begin(), capability.end());
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  // An empty directory name leaves TERMINFO out, and the entry is then looked up in the system's
  // database.
  if (!terminfo.empty()) env.push_back("TERMINFO=" + terminfo);
  const auto result = e2e::run_exe(tput_path(), {.args = args, .env = env});
  // Presence is judged by the exit status, not by the bytes: a successful call that prints nothing
  // gives an engaged optional with an empty string, which has_setab in paint_of counts as present.
  if (result.exit_code != 0) return std::nullopt;
  return result.out;
}

// How a terminal colours a word: what precedes it for each colour, and what follows it.
struct Paint {
  // The mintty test fills this struct by position, so the order green, red, yellow, reset is part
  // of its meaning; swapping two members would compile and swap the expected colours.
  std::string green, red, yellow, reset;
  // The reset is added even when the colour is empty: a terminal with sgr0 but without usable
  // setaf gives "ok" followed by the reset bytes. The word comes back unchanged when both are
  // empty, as in kPlain.
  std::string wrap(const std::string& word, const std::string& colour) const {
    return colour + word + reset;
  }
};

// The sequences tput gives for `term`: setaf for a colour below the count when the terminal also
// has setab, and the first reset of sgr0, sgr (all parameters 0) and op.
Paint paint_of(const std::string& term, const std::string& terminfo = "") {
  // The cache saves up to eight tput runs per terminal: colors, setab, three setaf and up to three
  // resets. The key is the terminal's name without the database directory, so one name must stand
  // for one entry throughout the process.
  static std::map<std::string, Paint> known;  // tests run on one thread
  if (const auto found = known.find(term); found != known.end()) return found->second;
  // operator[] inserts an empty Paint that is filled in place, so a capability tput refuses stays
  // an empty string. The return at the end hands out a copy.
  Paint& paint = known[term];
  const auto colours = tput(term, terminfo, {"colors"});
  // atoi reads the printed number and stops at the line feed. When tput fails the count is -1,
  // below each index asked for, so no colour is set.
  const int count = colours ? std::atoi(colours->c_str()) : -1;
  const bool has_setab = tput(term, terminfo, {"setab", "0"}).has_value();
  // The index must lie below the count: with 8 colours 1, 2 and 3 pass, while with a count of 2
  // red (1) would pass and green (2) and yellow (3) would stay empty.
  auto foreground = [&](int n) {
    return n < count && has_setab ? tput(term, terminfo, {"setaf", std::to_string(n)}).value_or("")
                                  : "";
  };
  paint.red = foreground(1);
  paint.green = foreground(2);
  paint.yellow = foreground(3);
  // The order is the preference, and the break keeps the first success; without it a later op
  // would overwrite sgr0. The type is spelled out on the first element because the list's element
  // type is deduced from it, the bare braces of the others having no type of their own.
  for (const std::vector<std::string>& reset :
       {std::vector<std::string>{"sgr0"},
        {"sgr", "0", "0", "0", "0", "0", "0", "0", "0", "0"},
        {"op"}}) {
    if (auto bytes = tput(term, terminfo, reset)) {
      paint.reset = *bytes;
      break;
    }
  }
  return paint;
}

// With four empty strings the report functions give the uncoloured text, without even a reset.
const Paint kPlain{};

// The report of the four tests run one after another, all passing (or all ignored), with
// times masked.
std::string passing_report(const Paint& paint) {
  // The number of tests is written out here and in the summary, not taken from kNames.size(), so a
  // change to kNames has to be made in these texts too.
  std::string report = "\nrunning 4 tests\n";
  for (const std::string& name : kNames) {
    report += "test " + name + " ... " + paint.wrap("ok", paint.green) + "\n";
  }
  return report + "\ntest result: " + paint.wrap("ok", paint.green) +
         ". 4 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in {T}s\n\n";
}

// Ignored tests do not fail a run, so yellow appears on the test lines alone, while the summary
// word is still a green "ok" beside 0 passed and 4 ignored.
std::string ignored_report(const Paint& paint) {
  std::string report = "\nrunning 4 tests\n";
  for (const std::string& name : kNames) {
    report += "test " + name + " ... " + paint.wrap(kIgnored, paint.yellow) + "\n";
  }
  return report + "\ntest result: " + paint.wrap("ok", paint.green) +
         ". 0 passed; 0 failed; 4 ignored; 0 measured; 0 filtered out; finished in {T}s\n\n";
}

// Callers that leave stdout_fd at -1 read the report from result.out; the pseudo-terminal test
// passes its slave side and reads the master side instead.
e2e::ExeResult run_fake(std::vector<std::string> args, std::vector<std::string> env,
                        int stdout_fd = -1) {
  // One thread keeps the result lines in the order of kNames, which the expected reports rely on.
  args.insert(args.end(), {"--test-threads", "1"});
  return e2e::run_exe(e2e::build_path("hardware_e2e_fake"),
                      {.args = std::move(args), .env = std::move(env), .stdout_fd = stdout_fd});
}

// A database directory with the fixture entries compiled by tic, shared by the tests.
class FixtureDatabase {
 public:
  // Here -x admits capabilities with names outside the standard set and -o directs the compiled
  // entries into the scratch directory. A failure is recorded without stopping the loop, so one
  // run names each source that tic rejects; the fatal ASSERT macros cannot be used in a
  // constructor.
  FixtureDatabase() {
    for (const char* source : {"colour.src", "wide.src", "malformed.src", "unknown_escape.src",
                               "hostile.src", "stray.src"}) {
      const auto tic = e2e::run_exe(
          "/usr/bin/tic",
          {.args = {"-x", "-o", dir_.path(),
                    e2e::source_path(std::string("tests/fixtures/terminfo/") + source)},
           .env = {"PATH=/usr/bin:/bin"}});
      if (tic.exit_code != 0) ADD_FAILURE() << "tic failed on " << source << ":\n" << tic.err;
    }
  }
  const std::string& path() const { return dir_.path(); }

 private:
  testing_support::ScratchDir dir_{"colour_e2e"};
};

// The entries are compiled on the first call and kept until the process exits, so a run filtered
// to system terminals does not start tic. A tic failure is charged to the test that happens to
// call first.
const FixtureDatabase& fixture_database() {
  static const FixtureDatabase database;
  return database;
}

struct Terminal {
  const char* term;
  bool fixture;  // compiled from tests/fixtures/terminfo, else the system's database
};

// NOLINTNEXTLINE(readability-identifier-naming): GoogleTest finds the printer by this name
void PrintTo(const Terminal& terminal, std::ostream* out) { *out << terminal.term; }

// SetUp works out the expected sequences, and env() gives the child the same terminal name and
// database. The two must agree, or the child would look up a different entry from the one tput
// described.
class ColourAlways : public ::testing::TestWithParam<Terminal> {
 protected:
  void SetUp() override {
    terminfo = GetParam().fixture ? fixture_database().path() : "";
    // This check has to come before paint_of, which would otherwise cache an empty Paint for a
    // missing entry and make the test expect plain text. GTEST_SKIP also returns from SetUp, and
    // the test body is then not run.
    if (!tput(GetParam().term, terminfo, {"longname"})) {
      GTEST_SKIP() << "no entry " << GetParam().term << " (the system database lacks it)";
    }
    paint = paint_of(GetParam().term, terminfo);
  }

  std::vector<std::string> env() const {
    std::vector<std::string> env = env_with({std::string("TERM=") + GetParam().term});
    if (!terminfo.empty()) env.push_back("TERMINFO=" + terminfo);
    return env;
  }

  std::string terminfo;
  Paint paint;
};

TEST_P(ColourAlways, WrapsEveryColouredWordInTheTerminalsSequences) {
  // Including the ignored cases runs all four against the fake runner; the second run leaves them
  // ignored. Both must exit with 0, so the pair covers the green and the yellow report.
  const auto passed = run_fake({"--include-ignored", "--color", "always"}, env());
  EXPECT_EQ(passed.exit_code, 0) << passed.err;
  EXPECT_EQ(e2e::mask_variable(passed.out), passing_report(paint));

  const auto ignored = run_fake({"--color", "always"}, env());
  EXPECT_EQ(ignored.exit_code, 0) << ignored.err;
  EXPECT_EQ(e2e::mask_variable(ignored.out), ignored_report(paint));
}

TEST_P(ColourAlways, ColoursFailuresRed) {
  // The new variable hides the method of the same name already in its own initializer, so the call
  // needs this->.
  std::vector<std::string> env = this->env();
  env.push_back("FAKE_RUNNER_EXIT=3");
  const auto result = run_fake({"--include-ignored", "--color", "always"}, env);
  // The runner's status 3 is not passed on: the suite ends with 101 when a test has failed.
  EXPECT_EQ(result.exit_code, 101);
  // The lines are searched for singly, because the details of the failures stand between them and
  // the summary.
  for (const std::string& name : kNames) {
    const std::string line = "test " + name + " ... " + paint.wrap("FAILED", paint.red) + "\n";
    EXPECT_NE(result.out.find(line), std::string::npos) << line;
  }
  // The text stops ahead of the run time, so it can be found in the unmasked output.
  const std::string summary =
      "\ntest result: " + paint.wrap("FAILED", paint.red) + ". 0 passed; 4 failed; 0 ignored;";
  EXPECT_NE(result.out.find(summary), std::string::npos) << result.out;
}

TEST_P(ColourAlways, ColoursTerseResults) {
  // Each dot is wrapped by itself, so four tests give four colour sequences and four resets, not
  // one coloured run of dots.
  const std::string dot = paint.wrap(".", paint.green);
  const std::string ok = paint.wrap("ok", paint.green);
  const auto passed =
      run_fake({"--include-ignored", "--color", "always", "--format", "terse"}, env());
  EXPECT_EQ(passed.exit_code, 0) << passed.err;
  EXPECT_EQ(
      e2e::mask_variable(passed.out),
      "\nrunning 4 tests\n" + dot + dot + dot + dot + "\ntest result: " + ok +
          ". 4 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in {T}s\n\n");

  const std::string i = paint.wrap("i", paint.yellow);
  // This run asks for the short form with --quiet where the one above uses --format terse, so both
  // spellings are held to the same layout.
  const auto ignored = run_fake({"--color", "always", "--quiet"}, env());
  EXPECT_EQ(ignored.exit_code, 0) << ignored.err;
  EXPECT_EQ(
      e2e::mask_variable(ignored.out),
      "\nrunning 4 tests\n" + i + i + i + i + "\ntest result: " + ok +
          ". 0 passed; 0 failed; 4 ignored; 0 measured; 0 filtered out; finished in {T}s\n\n");
}

// The time annotation is red at or above the critical time, yellow at or above the warn time,
// else plain; thresholds of 0 ms and of a day make the outcome certain.
TEST_P(ColourAlways, ColoursTheTimeAnnotationByThresholds) {
  struct Row {
    const char* thresholds;
    std::string Paint::*colour;  // nullptr: plain
  };
  // The pair is warn,critical in milliseconds. With 0,0 any time reaches the critical limit: red.
  // With 0,86400000 it reaches warn but not a day (24 * 3600 * 1000): yellow. With a day for both
  // it reaches neither: plain.
  const Row rows[] = {
      {"0,0", &Paint::red}, {"0,86400000", &Paint::yellow}, {"86400000,86400000", nullptr}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.thresholds);
    std::vector<std::string> env = this->env();
    env.push_back("NAVO_BOOTSTRAP=1");
    env.push_back(std::string("NAVO_TEST_TIME_INTEGRATION=") + row.thresholds);
    const auto result = run_fake({"-Z", "unstable-options", "--report-time", "--include-ignored",
                                  "--color", "always", kNames[0]},
                                 env);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The space before the time lies inside the coloured text. The plain case avoids wrap, which
    // would still add the reset after an empty colour.
    const std::string annotation =
        row.colour == nullptr ? " <{T}s>" : paint.wrap(" <{T}s>", paint.*row.colour);
    EXPECT_NE(e2e::mask_variable(result.out)
                  .find("test " + kNames[0] + " ... " + paint.wrap("ok", paint.green) + annotation +
                        "\n"),
              std::string::npos)
        << result.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, ColourAlways,
    ::testing::Values(Terminal{"xterm-256color", false}, Terminal{"linux", false},
                      Terminal{"screen-256color", false}, Terminal{"rxvt-unicode-256color", false},
                      Terminal{"tmux-256color", false}, Terminal{"ansi", false},
                      Terminal{"xterm-mono", false}, Terminal{"vt100", false},
                      Terminal{"dumb", false}, Terminal{"putty-256color", false},
                      Terminal{"st52-color", false}, Terminal{"adm36", false},
                      Terminal{"navo-colour", true}, Terminal{"navo-wide", true},
                      Terminal{"navo-stray", true}),
    [](const auto& info) {
      // GoogleTest accepts just letters, digits and underscores in these names, so xterm-256color
      // becomes xterm_256color. Two terminals must not end up with the same name. The cast is
      // needed because isalnum is undefined for negative char values.
      std::string name = info.param.term;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(ColourEndToEnd, WritesNoSequenceWithoutTermOrWhenNever) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  // Each row must give the report without even a reset. MSYSCON does not bring colour while TERM
  // is unset; with TERM set to an unknown name it does, as the mintty test shows.
  const Row rows[] = {
      {"always, TERM unset", {"--color", "always"}, {}},
      {"always, TERM unset, mintty", {"--color", "always"}, {"MSYSCON=mintty.exe"}},
      {"always, TERM unknown", {"--color", "always"}, {"TERM=navo-no-such-terminal"}},
      {"never on a colour terminal", {"--color", "never"}, {"TERM=xterm-256color"}},
      {"auto on a pipe", {"--color", "auto"}, {"TERM=xterm-256color"}},
      {"default on a pipe", {}, {"TERM=xterm-256color"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    args.push_back("--include-ignored");
    const auto result = run_fake(args, env_with(row.env));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(e2e::mask_variable(result.out), passing_report(kPlain));
  }
}

TEST(ColourEndToEnd, ListingIsNeverColoured) {
  for (const char* format : {"pretty", "terse"}) {
    SCOPED_TRACE(format);
    const auto coloured = run_fake({"--list", "--color", "always", "--format", format},
                                   env_with({"TERM=xterm-256color"}));
    const auto plain = run_fake({"--list", "--color", "never", "--format", format}, env_with({}));
    EXPECT_EQ(coloured.exit_code, 0) << coloured.err;
    // Without this check two empty listings would compare equal and the test would pass with
    // nothing listed.
    EXPECT_FALSE(coloured.out.empty());
    EXPECT_EQ(coloured.out, plain.out);
  }
}

TEST(ColourEndToEnd, FallsBackToTheBuiltInDescriptionUnderMintty) {
  // tput has no entry for this terminal name, so the expected sequences are written out, in the
  // member order green, red, yellow, reset.
  const Paint mintty{"\x1b[32m", "\x1b[31m", "\x1b[33m", "\x1b[0m"};
  const auto result = run_fake({"--include-ignored", "--color", "always"},
                               env_with({"TERM=navo-no-such-terminal", "MSYSCON=mintty.exe"}));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(e2e::mask_variable(result.out), passing_report(mintty));
}

TEST(ColourEndToEnd, MalformedSetafEndsTheRunWithAnInvalidDataError) {
  struct Row {
    const char* term;
    const char* fault;
  };
  // tic has to accept both entries, since FixtureDatabase records a failure otherwise; the fault
  // is left for the executable to report.
  const Row rows[] = {
      {"navo-malformed", "byte 3: %p without a slot 1 to 9"},
      {"navo-unknown-escape", "byte 6: unknown %-escape %Q"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.term);
    const auto result = run_fake(
        {"--include-ignored", "--color", "always"},
        env_with({std::string("TERM=") + row.term, "TERMINFO=" + fixture_database().path()}));
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(result.err,
              std::string("error: io error when listing tests: Custom { kind: InvalidData, error: "
                          "\"malformed parameterized string at ") +
                  row.fault + "\" }\n");
    // The run has to stop before it prints a passed status, so standard output may not hold even
    // one "ok".
    EXPECT_EQ(result.out.find("ok"), std::string::npos) << result.out;
  }
}

// An entry of a few hundred bytes whose fields are 32767 columns wide: each expansion would be a
// megabyte, and every coloured word would carry two of them. The run ends at the first coloured
// word instead, with next to nothing written.
TEST(ColourEndToEnd, SequencesThatExpandToMegabytesEndTheRunWithAnInvalidDataError) {
  for (const char* format : {"pretty", "terse"}) {
    SCOPED_TRACE(format);
    const auto result =
        run_fake({"--color", "always", "--format", format},
                 env_with({"TERM=navo-hostile", "TERMINFO=" + fixture_database().path()}));
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(result.err,
              "error: io error when listing tests: Custom { kind: InvalidData, error: "
              "\"parameterized string expands to more than 4096 bytes\" }\n");
    EXPECT_LT(result.out.size(), 4096u);
    // rfind with position 0 matches at the start alone, so this is a prefix test: the header is
    // written before the error ends the run.
    EXPECT_EQ(result.out.rfind("\nrunning 4 tests\n", 0), 0u) << result.out.substr(0, 200);
  }
}

// A pseudo-terminal in raw mode, so that the bytes read from the master side are exactly those
// written to the slave side.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed: " << errno;
      return;
    }
    // Raw mode has to be set before the child writes; otherwise the terminal's output processing
    // could turn each line feed into a carriage return and a line feed.
    termios mode{};
    ::tcgetattr(slave_, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave_, TCSANOW, &mode);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~PseudoTerminal() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  int slave() const { return slave_; }

  // Everything written so far (the writer has ended; the output fits the terminal's buffer).
  std::string drain() {
    std::string bytes;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // The usual way out is EAGAIN from an emptied buffer. A return of 0 or another error ends
        // the loop too, and lost output then shows up in the caller's comparison.
        return bytes;
      }
    }
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(ColourEndToEnd, AutoColoursATerminalOnlyWithCaptureAndWithoutNoColour) {
  const Paint paint = paint_of("xterm-256color");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool coloured;
  };
  // always and never decide by themselves, whatever the capture and NO_COLOR settings. auto and
  // the default colour the terminal unless capture is off or NO_COLOR has a non-empty value: "1"
  // and "true" both count, "NO_COLOR=" does not.
  const Row rows[] = {
      {"auto", {"--color", "auto"}, {}, true},
      {"default", {}, {}, true},
      {"auto with --no-capture", {"--color", "auto", "--no-capture"}, {}, false},
      {"auto with the no-capture variable", {"--color", "auto"}, {"NAVO_TEST_NOCAPTURE=1"}, false},
      {"always with --no-capture", {"--color", "always", "--no-capture"}, {}, true},
      {"never", {"--color", "never"}, {}, false},
      {"default with NO_COLOR", {}, {"NO_COLOR=1"}, false},
      {"auto with NO_COLOR", {"--color", "auto"}, {"NO_COLOR=true"}, false},
      {"default with an empty NO_COLOR", {}, {"NO_COLOR="}, true},
      {"always with NO_COLOR", {"--color", "always"}, {"NO_COLOR=1"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new terminal for each row keeps bytes of one run out of the next. It must outlive
    // run_fake, because the report is read from it afterwards.
    PseudoTerminal terminal;
    std::vector<std::string> args = row.args;
    args.push_back("--include-ignored");
    std::vector<std::string> env = row.env;
    env.push_back("TERM=xterm-256color");
    const auto result = run_fake(args, env_with(env), terminal.slave());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(e2e::mask_variable(terminal.drain()), passing_report(row.coloured ? paint : kPlain));
  }
}

}  // namespace
