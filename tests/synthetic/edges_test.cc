// The runner at the edges of its process, seen from outside: a test body that forks while another
// of its threads prints, std::terminate without an exception under capture, and the runner called
// as a library function by a process that lives on after a run that abandoned a test.
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_exe.h"
#include "tests/synthetic/json_line.h"
#include "tests/synthetic/spawned.h"
#include "tests/synthetic/suite_run.h"
#include "tests/synthetic/synthetic_bodies.h"

namespace synthetic_test {
namespace {

using namespace std::string_literals;
using e2e::kBacktraceNote;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

TEST(Fork, ChildrenOfABodyPrintToTheRealDescriptorsWhileItsOutputStaysCaptured) {
  // The body forks 50 times while a thread of its own prints without pause. A child that
  // inherited a lock held by the printing thread would hang (the body kills it after a while
  // and fails); a child that inherited the capture target would print into its copy of the
  // buffer, where nothing reads it.
#if SYNTHETIC_SANITIZED
  // The sanitizers' allocators take no lock around fork: a child forked while another thread
  // allocates hangs in its first allocation, whatever the runner does. Plain builds judge this.
  GTEST_SKIP() << "a sanitizer's allocator is not fork-safe in a process with threads";
#endif
  const std::string name = "fork_00000";
  std::string want_children_out;
  std::string want_err;
  for (std::size_t child = 0; child < synthetic::kForkChildren; ++child) {
    want_children_out += synthetic::fork_child_line(name, child, "std::cout");
    want_err += synthetic::fork_child_line(name, child, "std::cerr") + "\nthread '" + name +
                "' ({TID}) panicked at tests/synthetic/synthetic_bodies.cc:5:1:\n" +
                "raised in fork child " + std::to_string(child) + " of " + name + "\n" +
                kBacktraceNote;
  }
  const std::string forked =
      name + " forked " + std::to_string(synthetic::kForkChildren) + " children\n";
  for (const bool capture : {true, false}) {
    SCOPED_TRACE(capture ? "capture on" : "capture off");
    std::vector<std::string> args = {
        "-Z", "unstable-options", "--format", "json", "--show-output", "--test-threads", "2"};
    if (!capture) args.push_back("--no-capture");
    const auto result = e2e::run_exe(
        synthetic_suite(), {.args = args, .env = synthetic_env("fork:1", {"NAVO_BOOTSTRAP=1"})});
    EXPECT_EQ(result.exit_code, 0) << result.err.substr(0, 2000);
    EXPECT_EQ(e2e::mask_variable(result.err), want_err);
    // Standard output: the report's lines, the children's lines (one after another, as the body
    // waits for each child) and, without capture, what the body's threads print.
    std::string children_out;
    std::optional<JsonFields> finished;
    bool printer_seen = false;
    bool forked_seen = false;
    for (const std::string& line : lines_of(result.out)) {
      if (line.rfind("fork child ", 0) == 0) {
        children_out += line;
      } else if (line == synthetic::fork_printer_line(name, 0)) {
        printer_seen = true;
      } else if (line == forked) {
        forked_seen = true;
      } else if (auto fields = read_json_line(line);
                 fields && (*fields)["type"] == "test" && (*fields)["event"] == "ok") {
        finished = fields;
      }
    }
    EXPECT_EQ(children_out, want_children_out);
    if (!finished) {
      ADD_FAILURE() << "no passing result for " << name << " in " << result.out.substr(0, 2000);
      continue;
    }
    EXPECT_EQ((*finished)["name"], name);
    EXPECT_EQ(printer_seen, !capture);
    EXPECT_EQ(forked_seen, !capture);
    if (capture) {
      const std::string& output = (*finished)["stdout"];
      EXPECT_EQ(output.rfind(synthetic::fork_printer_line(name, 0), 0), 0u)
          << output.substr(0, 200);
      EXPECT_EQ(output.find("fork child "), std::string::npos);
      EXPECT_TRUE(output.size() >= forked.size() &&
                  output.compare(output.size() - forked.size(), forked.size(), forked) == 0);
    } else {
      EXPECT_EQ(finished->count("stdout"), 0u);
    }
  }
}

TEST(Fork, ChildOfABodyGetsItsBacktraceAfterThePrecedingFailureStartedTheSymbolizer) {
  // The child has no copy of the symbolizer's thread: it must not wait for it.
#ifdef SYNTHETIC_THREAD_SANITIZED
  // The child starts a symbolizer of its own, and ThreadSanitizer ends a child forked from a
  // process with threads when it starts one. Other builds judge this.
  GTEST_SKIP() << "ThreadSanitizer does not support threads started in a forked child";
#endif
  const std::string name = "forkbacktrace_00000";
  const auto result = e2e::run_exe(synthetic_suite(),
                                   {.args = {"--test-threads", "1"},
                                    .env = synthetic_env("forkbacktrace:1", {"NAVO_BACKTRACE=1"}),
                                    .timeout_seconds = 60});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err.substr(0, 2000);
  const std::string report_start =
      "\nthread '" + name +
      "' ({TID}) panicked at tests/synthetic/synthetic_bodies.cc:8:1:\n"
      "raised in the fork child of " +
      name + "\nstack backtrace:\n  0: ";
  EXPECT_NE(e2e::mask_variable(result.err).find(report_start), std::string::npos) << result.err;
}

TEST(Fork, SignalledHelperOfABodyNeverReachesTheRunnersOfOtherTests) {
  // The helper is forked while the other test's runner executable runs; SIGTERM ends the
  // helper alone, as it would any process.
  const auto result = e2e::run_exe(
      synthetic_suite(),
      {.args = {"--test-threads", "2"},
       .env = synthetic_env("forksignal:1,child:1",
                            {"SYNTHETIC_FORK_MS=300", "SYNTHETIC_CHILD_SLEEP_MS=1500"}),
       .timeout_seconds = 60});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("test result: ok. 2 passed; 0 failed;"), std::string::npos)
      << result.out;
}

TEST(Fork, HelpersHoldingInheritedDescriptorsNeverHoldRunnerStarts) {
  // A body forks helpers that live until the test executable ends while three other tests
  // start runner executables one after another: a start whose descriptors a helper inherited
  // would wait for the end of the test executable, which waits for the start. (Sanitized builds,
  // whose starts take the time of a fork, launch fewer.)
  const std::size_t spawns = load_size(300, 300);
  const auto result = e2e::run_exe(
      synthetic_suite(), {.args = {"--test-threads", "4"},
                          .env = synthetic_env("forkhold:1,spawnloop:3",
                                               {"SYNTHETIC_FORK_MS=2000",
                                                "SYNTHETIC_SPAWNS=" + std::to_string(spawns)}),
                          .timeout_seconds = 120});
  EXPECT_EQ(result.exit_code, 0) << result.err.substr(0, 2000);
  EXPECT_NE(result.out.find("test result: ok. 4 passed; 0 failed;"), std::string::npos)
      << result.out.substr(0, 2000);
}

TEST(Fork, FailuresWithBacktracesBesideForkingHelpersAndRunnerStartsNeverHang) {
  // Failing tests symbolize their backtraces while a body forks helpers and three others start
  // runner executables one after another. Where a start is a fork (sanitized builds emulate
  // vfork so), the fork handlers run inside the start: none may wait for a lock that a thread
  // waiting for that start holds.
  const std::size_t spawns = load_size(300, 300);
  const auto result = e2e::run_exe(
      synthetic_suite(), {.args = {"--test-threads", "6"},
                          .env = synthetic_env("forkhold:1,spawnloop:3,fail:8",
                                               {"SYNTHETIC_FORK_MS=2000", "NAVO_BACKTRACE=1",
                                                "SYNTHETIC_SPAWNS=" + std::to_string(spawns)}),
                          .timeout_seconds = 120});
  EXPECT_EQ(result.exit_code, 101) << result.err.substr(0, 2000);
  EXPECT_NE(result.out.find("test result: FAILED. 4 passed; 8 failed;"), std::string::npos)
      << result.out.substr(0, 2000);
  EXPECT_NE(result.out.find("stack backtrace:\n"), std::string::npos) << result.out.substr(0, 2000);
}

TEST(Cancellation, TestWithoutARunnerIsReportedAsCancelledAndTheProcessEndsAtOnce) {
  // Two tests pass, the third waits for a file that never comes; SIGTERM arrives while it runs.
  const std::string name = "waitfile_00000";
  Spawned run(
      synthetic_suite(),
      {.args = {"--test-threads", "1"},
       .env = synthetic_env("pass:2,waitfile:1", {"SYNTHETIC_RELEASE_FILE=/nonexistent/never"})});
  ASSERT_TRUE(run.read_until("test " + name + " ... ")) << run.out();
  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  const Ended ended = run.wait();
  EXPECT_EQ(ended.signal, SIGTERM);
  static const std::regex seconds(R"(after [0-9]+\.[0-9]{3}s)");
  EXPECT_EQ(std::regex_replace(e2e::mask_variable(run.out()), seconds, "after {T}s"),
            "\nrunning 3 tests\ntest pass_00000 ... ok\ntest pass_00001 ... ok\ntest " + name +
                " ... FAILED\n\nfailures:\n\n---- " + name +
                " stdout ----\nnote: cancelled by SIGTERM after {T}s, while no runner executable "
                "of the test was running\n\nfailures:\n    " +
                name +
                "\n\ntest result: FAILED. 2 passed; 1 failed; 0 ignored; 0 measured; 0 filtered "
                "out; finished in {T}s\n\n");
  EXPECT_EQ(ended.err, "cancelling the run: received SIGTERM\n");
}

TEST(Terminate, WithoutAnExceptionTheLibraryDiagnosticReachesStandardErrorWithOrWithoutCapture) {
  // A joinable std::thread destroyed: std::terminate with no exception. Under capture the
  // body's captured line comes first on standard output, as the guard writes it.
  const std::string name = "terminate_00000";
  struct Row {
    const char* label;
    std::vector<std::string> args;
    std::string want_out;
  };
  const Row rows[] = {
      {"capture on",
       {"--test-threads", "1"},
       "\nrunning 1 test\ntest " + name + " ... " + name + " before terminate\n"},
      {"capture off",
       {"--no-capture", "--test-threads", "1"},
       "\nrunning 1 test\ntest " + name + " ... " + name + " before terminate\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const auto result =
        e2e::run_exe(synthetic_suite(), {.args = row.args, .env = synthetic_env("terminate:1")});
    EXPECT_EQ(result.signal, SIGABRT);
    EXPECT_EQ(result.out, row.want_out);
    EXPECT_EQ(result.err, "terminate called without an active exception\n");
  }
}

TEST(Lifetimes, TestAbandonedByFailFastOutlivesTheLibraryCallThatRanIt) {
  // library_call runs the runner twice as a library function; between the calls, a test the
  // first call abandoned goes on and ends. Returned frames stay poisoned in AddressSanitizer
  // builds with this option, so a test thread that reads what the call owned is reported there.
  // The abandoned thread is never joined, by design: ThreadSanitizer is told not to call that a
  // leak.
  const auto result =
      e2e::run_exe(e2e::build_path("library_call"),
                   {.env = with(e2e::base_env(), {"ASAN_OPTIONS=detect_stack_use_after_return=1",
                                                  "TSAN_OPTIONS=report_thread_leaks=0"})});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "first call returned 101\nabandoned test ended\nsecond call returned 0\n");
  EXPECT_EQ(e2e::mask_variable(result.out),
            "\nrunning 3 tests\n"
            "test first_fails ... FAILED\n"
            "\nfailures:\n\n"
            "---- first_fails stdout ----\n"
            "\nthread 'first_fails' ({TID}) panicked at tests/synthetic/library_call_main.cc:1:1:\n"
            "the first test fails\n" +
                kBacktraceNote +
                "\n"
                "\nfailures:\n    first_fails\n"
                "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
                "finished in {T}s\n\n"
                "\nrunning 1 test\n"
                "test third_passes ... ok\n"
                "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out; "
                "finished in {T}s\n\n");
}

}  // namespace
}  // namespace synthetic_test
