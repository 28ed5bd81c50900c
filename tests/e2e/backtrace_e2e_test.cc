// Backtraces in failure reports, seen from outside: with NAVO_BACKTRACE set, a failing case's
// report names the functions and source lines from the case down to the failure ("1") or the
// whole stack ("full"); an executable without debug information or symbols prints addresses and
// otherwise runs as usual.
#include <algorithm>
#include <csignal>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_exe.h"
#include "tests/support/scratch_dir.h"

namespace {

using e2e::env_with;
using e2e::kBacktraceNote;

const std::string kCases[] = {"generated_compute_exchange_graph_runs_end_to_end",
                              "generated_host_exchange_graph_runs_end_to_end",
                              "generated_multi_epoch_host_exchange_runs_end_to_end",
                              "generated_remote_tile_d2h_runs_end_to_end"};
const std::string& kHost = kCases[1];

// Runs `exe` (by default the suite over fake runners) on the host case, whose runner exits 3.
e2e::ExeResult run_failing_host_case(
    std::vector<std::string> extra_env,
    const std::string& exe = e2e::build_path("hardware_e2e_fake")) {
  extra_env.push_back("FAKE_RUNNER_EXIT=3");
  return e2e::run_exe(exe, {.args = {"--include-ignored", "--test-threads", "1", "--exact", kHost},
                            .env = env_with(std::move(extra_env))});
}

// The 1-based number of the line of `file` (relative to the source tree) that holds `text`.
int line_of(const std::string& file, std::string_view text) {
  const std::string source = e2e::read_text(e2e::source_path(file));
  const std::size_t at = source.find(text);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no \"" << text << "\" in " << file;
    return 0;
  }
  return 1 + static_cast<int>(std::count(source.begin(), source.begin() + at, '\n'));
}

// Where the hardware cases raise the failure of a runner that ended unsuccessfully.
std::string failure_raised_at() {
  return "        at hardware_suite/hardware_cases.cc:" +
         std::to_string(line_of("hardware_suite/hardware_cases.cc",
                                "test_runner::raise_failure(failure_message(launch, *status)")) +
         "\n";
}

// `text` without its stack backtraces: "stack backtrace:" and the frame lines after it.
std::string without_backtraces(const std::string& text) {
  static const std::regex kBacktrace("stack backtrace:\n(  [0-9]+: .*\n(        at .*\n)?)*");
  return std::regex_replace(text, kBacktrace, "");
}

// The frame lines of the first backtrace in `text`, "  {n}: " and all.
std::vector<std::string> frame_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = text.find("stack backtrace:\n");
  if (at == std::string::npos) return lines;
  at += 17;
  static const std::regex kFrame("  [0-9]+: .*");
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    if (!std::regex_match(line, kFrame) && line.rfind("        at ", 0) != 0) break;
    if (std::regex_match(line, kFrame)) lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

// Whether a frame of the first backtrace in `text` names the case's function: its own frame, or
// the body's that calls it when the call became a jump.
bool names_case(const std::string& text, const std::string& name) {
  const std::vector<std::string> lines = frame_lines(text);
  return std::any_of(lines.begin(), lines.end(), [&name](const std::string& line) {
    return line.find("hardware_suite::" + name) != std::string::npos;
  });
}

TEST(Backtrace, ShortOneRunsFromTheFailureUpToTheCaseWithSourceLines) {
  const e2e::ExeResult result = run_failing_host_case({"NAVO_BACKTRACE=1"});
  EXPECT_EQ(result.exit_code, 101);
  const std::string& out = result.out;
  EXPECT_NE(out.find("failed with exit status: 3\nstack backtrace:\n  0: "), std::string::npos)
      << out;
  EXPECT_NE(out.find(failure_raised_at()), std::string::npos) << out;
  EXPECT_TRUE(names_case(out, kHost)) << out;
  // Nothing of the runner below the body, and every frame named.
  for (const std::string_view below : {"run_test_body", "__libc_start", "start_thread", "clone"}) {
    EXPECT_EQ(out.find(below), std::string::npos) << below << " in\n" << out;
  }
  for (const std::string& line : frame_lines(out)) {
    EXPECT_EQ(line.find("[0x"), std::string::npos) << line;
  }
  EXPECT_EQ(out.find(kBacktraceNote), std::string::npos);
}

TEST(Backtrace, FullOneGoesOnBelowTheCaseIntoTheRunner) {
  const e2e::ExeResult result = run_failing_host_case({"NAVO_BACKTRACE=full"});
  EXPECT_EQ(result.exit_code, 101);
  const std::string& out = result.out;
  EXPECT_NE(out.find(failure_raised_at()), std::string::npos) << out;
  EXPECT_TRUE(names_case(out, kHost)) << out;
  EXPECT_NE(out.find("run_test_body("), std::string::npos) << out;
  EXPECT_NE(out.find("        at test_runner/run/test_launcher.cc:"), std::string::npos) << out;
  const std::vector<std::string> full = frame_lines(out);
  const std::vector<std::string> short_one =
      frame_lines(run_failing_host_case({"NAVO_BACKTRACE=1"}).out);
  EXPECT_GT(full.size(), short_one.size());
}

// Everything but the backtrace is as without one, and the run ends as usual.
TEST(Backtrace, ChangesNothingButTheNote) {
  std::string plain = run_failing_host_case({}).out;
  const std::size_t note = plain.find(kBacktraceNote);
  ASSERT_NE(note, std::string::npos) << plain;
  plain.erase(note, kBacktraceNote.size());
  for (const std::string setting : {"NAVO_BACKTRACE=1", "NAVO_BACKTRACE=full"}) {
    SCOPED_TRACE(setting);
    const e2e::ExeResult result = run_failing_host_case({setting});
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(e2e::mask_variable(without_backtraces(result.out)), e2e::mask_variable(plain));
    EXPECT_EQ(result.err, "");
  }
}

// Cases failing on several threads at once each get their own frames.
TEST(Backtrace, EveryCaseFailingAtOnceGetsItsOwnFrames) {
  const e2e::ExeResult result =
      e2e::run_exe(e2e::build_path("hardware_e2e_fake"),
                   {.args = {"--include-ignored", "--test-threads", "4"},
                    .env = env_with({"FAKE_RUNNER_EXIT=3", "NAVO_BACKTRACE=1"})});
  EXPECT_EQ(result.exit_code, 101);
  const std::string& out = result.out;
  for (const std::string& name : kCases) {
    SCOPED_TRACE(name);
    const std::size_t section = out.find("---- " + name + " stdout ----\n");
    ASSERT_NE(section, std::string::npos) << out;
    const std::size_t next = out.find("\n---- ", section + 1);
    const std::string report =
        out.substr(section, next == std::string::npos ? next : next - section);
    EXPECT_TRUE(names_case(report, name)) << report;
    EXPECT_NE(report.find(failure_raised_at()), std::string::npos) << report;
  }
}

// Without symbols and debug information the frames are addresses, and nothing else changes.
TEST(Backtrace, StrippedExecutablePrintsAddresses) {
  const testing_support::ScratchDir scratch("backtrace_stripped");
  const std::string stripped = scratch / "hardware_e2e_fake";
  const e2e::ExeResult strip = e2e::run_exe(
      "/usr/bin/objcopy", {.args = {"--strip-all", e2e::build_path("hardware_e2e_fake"), stripped},
                           .env = e2e::base_env()});
  ASSERT_EQ(strip.exit_code, 0) << strip.err;
  std::string plain = run_failing_host_case({}).out;
  plain.erase(plain.find(kBacktraceNote), kBacktraceNote.size());
  static const std::regex kAddress("  [0-9]+: (.*\\()?.*\\[0x[0-9a-f]+\\]");
  for (const std::string setting : {"NAVO_BACKTRACE=1", "NAVO_BACKTRACE=full"}) {
    SCOPED_TRACE(setting);
    const e2e::ExeResult result = run_failing_host_case({setting}, stripped);
    EXPECT_EQ(result.exit_code, 101);
    const std::vector<std::string> lines = frame_lines(result.out);
    EXPECT_FALSE(lines.empty()) << result.out;
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kAddress)) << line;
    EXPECT_EQ(result.out.find("        at "), std::string::npos) << result.out;
    EXPECT_EQ(e2e::mask_variable(without_backtraces(result.out)), e2e::mask_variable(plain));
    EXPECT_EQ(result.err, "");
  }
}

// A failure outside any test body (an invalid setting, on the main thread) gets the whole stack.
TEST(Backtrace, FailureOnTheMainThreadReachesDownToMain) {
  const e2e::ExeResult result =
      e2e::run_exe(e2e::build_path("hardware_e2e_fake"),
                   {.args = {}, .env = env_with({"NAVO_TEST_THREADS=abc", "NAVO_BACKTRACE=1"})});
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_NE(result.err.find("thread 'main' ("), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("\nstack backtrace:\n  0: "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(": main\n        at hardware_suite/main.cc:"), std::string::npos)
      << result.err;
}

// The report of a failure that cannot be caught, written by the guard before the process aborts,
// carries the backtrace too.
TEST(Backtrace, UncatchableFailureReportCarriesTheFrames) {
  const std::string suite = e2e::build_path("synthetic_suite");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--test-threads", "1"},
        std::vector<std::string>{"--no-capture", "--test-threads", "1"}}) {
    SCOPED_TRACE(args.size() == 3 ? "capture off" : "capture on");
    const e2e::ExeResult result = e2e::run_exe(
        suite,
        {.args = args, .env = env_with({"SYNTHETIC_TESTS=raiseonthread:1", "NAVO_BACKTRACE=1"})});
    EXPECT_EQ(result.signal, SIGABRT);
    EXPECT_NE(result.err.find("raised on a thread started by raiseonthread_00000\n"
                              "stack backtrace:\n  0: "),
              std::string::npos)
        << result.err;
    // A frame of the thread's lambda, by whatever name the build gives it (an identical lambda
    // may be folded into it, and instrumented builds name the inlined frame differently).
    EXPECT_NE(result.err.find("\n        at tests/synthetic/synthetic_bodies.cc:"),
              std::string::npos)
        << result.err;
  }
}

}  // namespace
