// The runner under load, seen from outside: thousands of tests on many threads, tests that
// capture megabytes from their own thread and from threads they start, hundreds of runner
// executables at once. Every result is reported once, every captured byte lands in its own test's
// output, the counters agree with the outcomes and JSON lines stay whole.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"
#include "tests/synthetic/json_line.h"
#include "tests/synthetic/spawned.h"
#include "tests/synthetic/suite_run.h"
#include "tests/synthetic/synthetic_bodies.h"

namespace synthetic_test {
namespace {

using namespace std::string_literals;
using e2e::kBacktraceNote;

const std::vector<std::string> kJsonArgs = {"-Z", "unstable-options", "--format", "json"};

// The failure report a generated test leaves, with its thread id masked.
std::string report(std::string_view name, std::string_view location, std::string_view message) {
  return "\nthread '"s + std::string(name) + "' ({TID}) panicked at " + std::string(location) +
         ":\n" + std::string(message) + "\n";
}

// Everything a "print" test writes from its own thread.
std::string printed(std::string_view name) {
  std::string text;
  const std::size_t lines = synthetic::lines_per_thread(synthetic::settings().print_bytes, 1);
  for (std::size_t seq = 0; seq < lines; ++seq) text += synthetic::print_line(name, 0, seq);
  return text;
}

std::string kind_of(std::string_view name) { return std::string(name.substr(0, name.rfind('_'))); }

// The captured output a failing test of the many-tests mix must have, thread id masked and the
// backtrace note removed.
std::string expected_failure_output(const std::string& name) {
  const std::string kind = kind_of(name);
  const std::string location = "tests/synthetic/synthetic_bodies.cc:1:1";
  if (kind == "fail") return report(name, location, synthetic::failure_message(name));
  if (kind == "printfail") {
    return printed(name) + report(name, location, synthetic::failure_message(name));
  }
  if (kind == "foreign") {
    return report(name, "<unknown>:0:0", "uncaught exception: foreign exception in " + name);
  }
  return "(a " + kind + " test does not fail)";
}

std::string without_note(std::string text, std::size_t& notes) {
  if (const std::size_t at = text.find(kBacktraceNote); at != std::string::npos) {
    text.erase(at, kBacktraceNote.size());
    ++notes;
  }
  return text;
}

// The pretty report's failure blocks: name to captured output.
std::map<std::string, std::string> failure_blocks(std::string_view out) {
  std::map<std::string, std::string> blocks;
  const std::size_t start = out.find("\nfailures:\n\n");
  const std::size_t end = out.find("\nfailures:\n", start + 1);
  if (start == std::string_view::npos || end == std::string_view::npos) return blocks;
  std::string_view section = out.substr(start + 12, end - start - 12);
  while (section.starts_with("---- ")) {
    const std::size_t header_end = section.find(" stdout ----\n");
    const std::string name(section.substr(5, header_end - 5));
    section.remove_prefix(header_end + 13);
    std::size_t next = section.find("\n---- ");
    next = next == std::string_view::npos ? section.size() : next + 1;
    // Each block ends with the output's own last line feed and one more.
    blocks[name] = std::string(section.substr(0, next - 1));
    section.remove_prefix(next);
  }
  return blocks;
}

TEST(Load, ThousandsOfTestsOnSixteenThreadsAreEachReportedOnce) {
  const std::size_t total = load_size(10000, 2000);
  const std::size_t fails = total / 5, printfails = total / 10, foreigns = total / 20;
  const std::size_t prints = total / 20;
  const std::size_t passes = total - fails - printfails - foreigns - prints;
  synthetic::settings().print_bytes = 256;
  const std::string tests = "pass:" + std::to_string(passes) + ",fail:" + std::to_string(fails) +
                            ",printfail:" + std::to_string(printfails) +
                            ",foreign:" + std::to_string(foreigns) +
                            ",print:" + std::to_string(prints);
  Spawned run(synthetic_suite(), {.args = {"--test-threads", "16"},
                                  .env = synthetic_env(tests, {"SYNTHETIC_PRINT_BYTES=256"}),
                                  .timeout = std::chrono::seconds(600)});
  const Ended ended = run.wait();
  const std::string& out = run.out();
  EXPECT_EQ(ended.exit_code, 101) << ended.err;
  EXPECT_EQ(ended.err, "");

  // One result line per test, with the outcome of its kind.
  std::map<std::string, std::string> results;
  std::size_t lines_with_results = 0;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    const std::string_view line = std::string_view(out).substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("test ") || line.find(" ... ") == std::string_view::npos) continue;
    ++lines_with_results;
    const std::size_t dots = line.find(" ... ");
    results[std::string(line.substr(5, dots - 5))] = line.substr(dots + 5);
  }
  EXPECT_EQ(lines_with_results, total);
  ASSERT_EQ(results.size(), total);
  std::size_t failed = 0;
  for (const auto& [name, word] : results) {
    const std::string kind = kind_of(name);
    const bool fails_on_purpose = kind == "fail" || kind == "printfail" || kind == "foreign";
    failed += fails_on_purpose ? 1 : 0;
    EXPECT_EQ(word, fails_on_purpose ? "FAILED" : "ok") << name;
  }
  EXPECT_EQ(failed, fails + printfails + foreigns);

  // Each failing test's block holds its own output and report, nothing of another test's.
  const auto blocks = failure_blocks(out);
  EXPECT_EQ(blocks.size(), failed);
  std::size_t notes = 0;
  for (const auto& [name, output] : blocks) {
    EXPECT_EQ(without_note(e2e::mask_variable(output), notes), expected_failure_output(name))
        << name;
  }
  EXPECT_EQ(notes, 1u);
  EXPECT_EQ(count_of(out, kBacktraceNote), 1u);
  EXPECT_NE(out.find("\ntest result: FAILED. " + std::to_string(passes + prints) + " passed; " +
                     std::to_string(failed) +
                     " failed; 0 ignored; 0 measured; 0 filtered out; finished in "),
            std::string::npos);
}

// Checks a "threads" test's captured output: every line is one the test's threads print, and
// each thread's lines come complete and in order.
void check_thread_lines(const std::string& name, std::string_view output, std::size_t threads,
                        std::size_t lines) {
  std::vector<std::size_t> next(threads + 1, 0);
  std::size_t bad = 0;
  while (!output.empty() && bad < 5) {
    const std::string_view line = output.substr(0, synthetic::kLineBytes);
    output.remove_prefix(line.size());
    const std::size_t space = line.find(' ', name.size() + 1);
    const std::size_t thread =
        line.starts_with(name + " ") && space != std::string_view::npos
            ? std::stoul(std::string(line.substr(name.size() + 1, space - name.size() - 1)))
            : 0;
    if (thread == 0 || thread > threads ||
        line != synthetic::print_line(name, thread, next[thread])) {
      ADD_FAILURE() << name << ": unexpected line " << line;
      ++bad;
      continue;
    }
    ++next[thread];
  }
  for (std::size_t thread = 1; thread <= threads; ++thread) {
    EXPECT_EQ(next[thread], lines) << name << " thread " << thread;
  }
}

TEST(Load, MegabytesCapturedPerTestLandInTheirOwnTestIntact) {
  const std::size_t tests = load_size(64, 16);
  const std::size_t bytes = load_size(8 << 20, 1 << 20);
  const std::size_t threads = 4;
  synthetic::settings().print_bytes = bytes;
  Spawned run(
      synthetic_suite(),
      {.args = {"-Z", "unstable-options", "--format", "json", "--show-output", "--test-threads",
                "16"},
       .env = synthetic_env(
           "print:" + std::to_string(tests / 2) + ",threads:" + std::to_string(tests - tests / 2),
           {"NAVO_BOOTSTRAP=1", "SYNTHETIC_PRINT_BYTES=" + std::to_string(bytes)}),
       .timeout = std::chrono::seconds(900)});
  std::set<std::string> reported;
  std::size_t captured = 0, malformed = 0;
  run.read_lines([&](std::string_view line) {
    const auto fields = read_json_line(line);
    if (!fields) {
      if (++malformed < 3) ADD_FAILURE() << "not one JSON object: " << line.substr(0, 200);
      return;
    }
    const auto event = fields->find("event");
    if (fields->at("type") != "test" || event->second == "started") return;
    const std::string& name = fields->at("name");
    EXPECT_EQ(event->second, "ok") << name;
    EXPECT_TRUE(reported.insert(name).second) << name << " reported twice";
    const auto output = fields->find("stdout");
    ASSERT_NE(output, fields->end()) << name;
    captured += output->second.size();
    if (kind_of(name) == "print") {
      EXPECT_TRUE(output->second == printed(name)) << name << ": output differs";
    } else {
      check_thread_lines(name, output->second, threads,
                         synthetic::lines_per_thread(bytes, threads));
    }
  });
  const Ended ended = run.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(reported.size(), tests);
  EXPECT_EQ(malformed, 0u);
  // The passing tests' outputs are kept for the run's end; beyond them the runner needs little.
  std::printf("captured %zu bytes in %zu tests; peak resident memory %ld KiB\n", captured, tests,
              ended.peak_rss_kib);
#if !SYNTHETIC_SANITIZED
  EXPECT_LT(static_cast<std::size_t>(ended.peak_rss_kib) * 1024, 3 * captured + (64 << 20));
#endif
}

// Splits `text` into its lines, line feeds included.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

TEST(Load, WithoutCaptureEveryPrintedLineArrivesOnceAndReportLinesStayWhole) {
  // Tests print from many threads straight to descriptors 1 and 2 while the run loop writes the
  // JSON lines to descriptor 1: a printed line may come between two report lines, never inside one.
  const std::size_t tests = load_size(64, 32);
  const std::size_t bytes = 64 << 10;
  const std::size_t threads = 4;
  const std::size_t lines = synthetic::lines_per_thread(bytes, threads);
  Spawned run(
      synthetic_suite(),
      {.args = {"-Z", "unstable-options", "--format", "json", "--no-capture", "--test-threads",
                "8"},
       .env = synthetic_env("threads:" + std::to_string(tests),
                            {"NAVO_BOOTSTRAP=1", "SYNTHETIC_PRINT_BYTES=" + std::to_string(bytes)}),
       .timeout = std::chrono::seconds(300)});
  std::set<std::string> printed_lines;
  std::size_t results = 0, broken = 0;
  const auto take = [&](std::string_view line) {
    if (line.size() == synthetic::kLineBytes && line.starts_with("threads_")) {
      if (!printed_lines.insert(std::string(line)).second) ADD_FAILURE() << "twice: " << line;
      return;
    }
    const auto fields = read_json_line(line);
    if (!fields) {
      if (++broken < 3) ADD_FAILURE() << "neither a report line nor a printed one: " << line;
      return;
    }
    if (fields->at("type") == "test" && fields->at("event") == "ok") ++results;
  };
  run.read_lines(take);
  const Ended ended = run.wait();
  for (const std::string_view line : lines_of(ended.err)) take(line);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(broken, 0u);
  EXPECT_EQ(results, tests);
  std::size_t missing = 0;
  for (std::size_t index = 0; index < tests; ++index) {
    for (std::size_t thread = 1; thread <= threads; ++thread) {
      for (std::size_t seq = 0; seq < lines; ++seq) {
        missing += printed_lines.count(
                       synthetic::print_line(test_name("threads", index), thread, seq)) == 0;
      }
    }
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(printed_lines.size(), tests * threads * lines);
}

// Runs lateprint_00000, whose leftover thread prints `bytes` once the test's result is out, and
// waitfile_00000, which keeps the run going until that printing is done. Returns the run's peak
// resident memory in bytes.
std::size_t peak_memory_with_late_printing(std::size_t bytes) {
  const testing_support::ScratchDir dir("late_printing");
  const std::string release = dir / "release";
  Spawned run(synthetic_suite(),
              {.args = {"--test-threads", "2"},
               .env = synthetic_env("lateprint:1,waitfile:1",
                                    {"SYNTHETIC_PRINT_BYTES=" + std::to_string(bytes),
                                     "SYNTHETIC_RELEASE_FILE=" + release}),
               .stdin_pipe = true,
               .timeout = std::chrono::seconds(300)});
  EXPECT_TRUE(run.read_until("test lateprint_00000 ... ok\n")) << run.out();
  run.close_stdin();
  EXPECT_TRUE(run.wait_for_err("late printing done\n"));
  const long peak_kib = run.peak_memory_kib();
  std::ofstream(release).put('\n');
  const Ended ended = run.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  // Printed after the test's result was handed over: reported nowhere.
  EXPECT_EQ(run.out().find("lateprint_00000 1 "), std::string::npos);
  EXPECT_EQ(ended.err, "late printing done\n");
  return static_cast<std::size_t>(peak_kib) * 1024;
}

TEST(Load, OutputPrintedAfterATestEndedIsNotKept) {
  const std::size_t bytes = load_size(256 << 20, 256 << 20);
  const std::size_t baseline = peak_memory_with_late_printing(synthetic::kLineBytes);
  const std::size_t peak = peak_memory_with_late_printing(bytes);
  std::printf("peak resident memory %zu KiB, %zu KiB when printing nothing late\n", peak >> 10,
              baseline >> 10);
#if !SYNTHETIC_SANITIZED
  EXPECT_LT(peak, baseline + bytes / 4);
#endif
}

// The captured output a "child" test must have, thread id masked and the note removed.
std::string expected_child_output(const std::string& name, std::size_t index) {
  const synthetic::ChildPlan plan = synthetic::child_plan(index);
  const std::string location = "tests/synthetic/synthetic_bodies.cc:3:1";
  if (plan.missing) {
    return report(name, "tests/synthetic/synthetic_bodies.cc:2:1",
                  "launch the runner of " + name +
                      ": Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  }
  if (plan.signal == SIGKILL) {
    return report(name, location, "the runner of " + name + " failed with signal: 9 (SIGKILL)");
  }
  if (plan.signal == SIGTERM) {
    return report(name, location, "the runner of " + name + " failed with signal: 15 (SIGTERM)");
  }
  if (plan.exit_code != 0) {
    return report(
        name, location,
        "the runner of " + name + " failed with exit status: " + std::to_string(plan.exit_code));
  }
  return "";
}

TEST(Load, HundredsOfRunnerExecutablesAtOnceEachJudgeTheirOwnTest) {
  const std::size_t tests = load_size(500, 200);
  Spawned run(synthetic_suite(),
              {.args = {"-Z", "unstable-options", "--format", "json", "--test-threads",
                        std::to_string(tests)},
               .env = synthetic_env("child:" + std::to_string(tests),
                                    {"NAVO_BOOTSTRAP=1", "SYNTHETIC_CHILD_SLEEP_MS=300"}),
               .timeout = std::chrono::seconds(600)});
  std::set<std::string> started, finished, runner_lines;
  std::size_t malformed = 0, notes = 0;
  bool result_seen = false;
  run.read_lines([&](std::string_view line) {
    // The runner executables write to the same standard output, whole lines between JSON lines.
    if (line.starts_with("runner of ")) {
      EXPECT_TRUE(runner_lines.insert(std::string(line)).second) << line;
      return;
    }
    const auto fields = read_json_line(line);
    if (!fields) {
      if (++malformed < 3) ADD_FAILURE() << "not one JSON object: " << line.substr(0, 200);
      return;
    }
    if (fields->at("type") != "test") return;
    const std::string& name = fields->at("name");
    if (fields->at("event") == "started") {
      // All tests start before the first result: every runner executable runs at the same time.
      EXPECT_FALSE(result_seen) << name;
      started.insert(name);
      return;
    }
    result_seen = true;
    EXPECT_TRUE(finished.insert(name).second) << name << " reported twice";
    const std::size_t index = std::stoul(name.substr(name.rfind('_') + 1));
    const std::string want = expected_child_output(name, index);
    EXPECT_EQ(fields->at("event"), want.empty() ? "ok" : "failed") << name;
    const auto output = fields->find("stdout");
    const std::string got = output == fields->end() ? "" : output->second;
    EXPECT_EQ(without_note(e2e::mask_variable(got), notes), want);
  });
  const Ended ended = run.wait();
  EXPECT_EQ(ended.exit_code, 101);
  EXPECT_EQ(malformed, 0u);
  EXPECT_EQ(started.size(), tests);
  EXPECT_EQ(finished.size(), tests);
  EXPECT_EQ(notes, 1u);
  // Each runner executable that started said so once on each stream, outside any capture.
  std::size_t launched = 0;
  for (std::size_t index = 0; index < tests; ++index) {
    if (synthetic::child_plan(index).missing) continue;
    ++launched;
    const std::string said = "runner of " + test_name("child", index) + "\n";
    EXPECT_EQ(runner_lines.count(said), 1u) << said;
    EXPECT_EQ(count_of(ended.err, said), 1u) << said;
  }
  EXPECT_EQ(runner_lines.size(), launched);
}

}  // namespace
}  // namespace synthetic_test
