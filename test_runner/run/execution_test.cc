/*
 * Runs run_tests on small hand-made bodies and checks what a recording Reporter saw: the order of
 * events, the captured output, and the failure raised when a thread cannot start. Bodies wait on
 * process-wide latches that the reporter or the test opens, which fixes orders that would
 * otherwise depend on scheduling. A test resets its latch before the run. The thread count rules
 * are checked separately, on an Environment built in place.
 */
#include "test_runner/run/execution.h"

#include <cerrno>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_runner/capture/capture.h"
#include "test_runner/capture/failure.h"
#include "test_runner/platform/cpu.h"
#include "test_runner/platform/threads.h"

namespace test_runner {
namespace {

using namespace std::chrono_literals;

// Opened once; waiters pass for ever after.
class Latch {
 public:
  // The flag changes under the mutex, so a waiter cannot read it as false and then miss the
  // notification.
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Returns at once when the latch is already open. There is no timeout: a latch that stays closed
  // blocks its thread for good.
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }
  // The latches outlive a single test, so one left open by an earlier pass would let bodies
  // through without waiting. Call it before the run starts.
  void reset() {
    const std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

Latch g_second_done;
Latch g_warned;
Latch g_late_print;

// Turns reporter calls into strings that a test can compare whole. The vectors need no lock,
// because run_tests calls its Reporter on the calling thread.
class RecordingReporter final : public Reporter {
 public:
  IoResult discovery_started() override { return {}; }
  IoResult test_discovered(const TestDescriptor&, std::string_view) override { return {}; }
  IoResult discovery_finished(const DiscoveryCounters&) override { return {}; }
  IoResult run_started(std::size_t count, std::optional<std::uint64_t>) override {
    events.push_back("run " + std::to_string(count));
    return {};
  }
  IoResult test_started(const TestDescriptor& test) override {
    events.push_back("started " + std::string(test.name));
    return {};
  }
  IoResult test_timed_out(const TestDescriptor& test) override {
    events.push_back("timed out " + std::string(test.name));
    g_warned.open();
    return {};
  }
  IoResult test_finished(const TestDescriptor& test, const TestOutcome& outcome,
                         std::optional<std::chrono::nanoseconds>, std::string_view output,
                         const RunCounters&) override {
    // Indexed by the numeric value of outcome.kind, so the words must stay in the order of
    // TestOutcome::Kind, and an added kind needs a word here.
    static constexpr const char* kWords[] = {"passed",  "failed",   "failed with message",
                                             "ignored", "measured", "time limit"};
    events.push_back("finished " + std::string(test.name) + " " +
                     kWords[static_cast<int>(outcome.kind)]);
    outputs.emplace_back(output);
    // Opened after the event is recorded, so "first" cannot finish ahead of it in the list.
    if (test.name == "second") g_second_done.open();
    return {};
  }
  Result<bool, IoError> run_finished(const RunCounters& counters) override {
    return counters.failed == 0;
  }

  std::vector<std::string> events;
  std::vector<std::string> outputs;
};

BodyResult pass() { return BodyResult::success(); }
BodyResult fail() { raise_failure("it broke", SourceLocation{"tests/body.cc", 3, 5}); }
// Needs a second thread: with one, it would block before "second" could start.
BodyResult wait_for_second() {
  g_second_done.wait();
  return BodyResult::success();
}
// "first" ends only once the result of "second" has been handled.
BodyResult second() { return BodyResult::success(); }
BodyResult wait_for_warning() {
  g_warned.wait();
  return BodyResult::success();
}
// The joined child prints within the body's lifetime, so its line comes second. The detached child
// is held on g_late_print until the run is over.
BodyResult print_from_threads() {
  std::cout << "body line\n";
  std::thread([] { std::cout << "child thread line\n"; }).join();
  std::thread([] {
    g_late_print.wait();
    std::cout << "after the body\n";
  }).detach();
  return BodyResult::success();
}

TestCase make_test(std::string_view name, TestBody body, bool ignore = false) {
  TestCase test;
  test.descriptor.name = name;
  test.descriptor.ignore = ignore;
  test.descriptor.kind = TestKind::Integration;
  test.body = body;
  return test;
}

// Returns a copy of the events. Pass `keep` to read the captured outputs too, since the local
// reporter dies with this call. An output error fails the calling test without stopping it.
std::vector<std::string> run(std::vector<TestCase> tests, RunLoopSettings settings,
                             RunOptions options = {}, RecordingReporter* keep = nullptr) {
  RecordingReporter local;
  RecordingReporter& reporter = keep != nullptr ? *keep : local;
  RunCounters counters;
  counters.total = tests.size();
  EXPECT_TRUE(run_tests(std::move(tests), options, settings, reporter, counters));
  return reporter.events;
}

std::vector<TestCase> four_ignored() {
  return {make_test("a", pass, true), make_test("b", pass, true), make_test("c", pass, true),
          make_test("d", pass, true)};
}

// Ignored tests have no body to wait for, so the thread count alone decides the order. With 2
// threads, a and b take both places and each finish frees one: finish a, start c, finish b, start
// d. With 4, all start before a result is handled; with 1, starts and finishes alternate.
TEST(RunLoop, OrdersEventsOfIgnoredTestsByThreadCount) {
  struct Row {
    std::size_t threads;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {4,
       {"started a", "started b", "started c", "started d", "finished a ignored",
        "finished b ignored", "finished c ignored", "finished d ignored"}},
      {2,
       {"started a", "started b", "finished a ignored", "started c", "finished b ignored",
        "started d", "finished c ignored", "finished d ignored"}},
      {1,
       {"started a", "finished a ignored", "started b", "finished b ignored", "started c",
        "finished c ignored", "started d", "finished d ignored"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.threads);
    EXPECT_EQ(run(four_ignored(), RunLoopSettings{.threads = row.threads}), row.want);
  }
}

// The body of "first" waits until the result of "second" was reported, so a loop that handled
// results in start order would hang here.
TEST(RunLoop, HandlesResultsInCompletionOrder) {
  g_second_done.reset();
  const auto events = run({make_test("first", wait_for_second), make_test("second", second)},
                          RunLoopSettings{.threads = 2});
  EXPECT_EQ(events, (std::vector<std::string>{"started first", "started second",
                                              "finished second passed", "finished first passed"}));
}

TEST(RunLoop, WarnsOnceAboutALongRunningTestBeforeItsResult) {
  g_warned.reset();
  const auto events =
      run({make_test("slow", wait_for_warning), make_test("quick", pass)},
          RunLoopSettings{.threads = 2, .long_running_after = std::chrono::milliseconds(1)});
  // The slow test is warned exactly once and before its result. (With a deadline this short the
  // quick one may be warned too, just before its result; that is not what this checks.)
  const auto warned = std::find(events.begin(), events.end(), "timed out slow");
  const auto finished = std::find(events.begin(), events.end(), "finished slow passed");
  ASSERT_NE(warned, events.end());
  ASSERT_NE(finished, events.end());
  EXPECT_LT(warned, finished);
  EXPECT_EQ(std::count(events.begin(), events.end(), "timed out slow"), 1);
}

// One thread keeps "next" waiting while "broken" runs; with two, both could start before the
// failure is known.
TEST(RunLoop, FailFastStartsNothingAfterTheFirstFailure) {
  RunOptions options;
  options.fail_fast = true;
  EXPECT_EQ(run({make_test("broken", fail), make_test("next", pass)}, RunLoopSettings{.threads = 1},
                options),
            (std::vector<std::string>{"started broken", "finished broken failed"}));
}

// The body would fail if it ran, so the ignored result also shows that it was not called.
TEST(RunLoop, BenchmarksOnlyModeReportsPlainTestsIgnoredWithoutRunningThem) {
  RunOptions options;
  options.run_tests = false;
  EXPECT_EQ(run({make_test("broken", fail)}, RunLoopSettings{.threads = 1}, options),
            (std::vector<std::string>{"started broken", "finished broken ignored"}));
}

TEST(RunLoop, CapturesTheBodyAndTheThreadsItStartsButNotLaterOutput) {
  switch_on_capture(true);
  install_uncatchable_failure_guard();
  g_late_print.reset();
  RecordingReporter reporter;
  run({make_test("printer", print_from_threads), make_test("failer", fail)},
      RunLoopSettings{.threads = 1}, {}, &reporter);
  // The outputs were copied when the results were handled, so the line released here cannot change
  // them.
  g_late_print.open();
  ASSERT_EQ(reporter.outputs.size(), 2u);
  EXPECT_EQ(reporter.outputs[0], "body line\nchild thread line\n");
  // 17 is the length of the expected prefix, newline included. The text between the name and the
  // closing parenthesis is left unchecked.
  EXPECT_EQ(reporter.outputs[1].substr(0, 17), "\nthread 'failer' ");
  EXPECT_NE(reporter.outputs[1].find(") panicked at tests/body.cc:3:5:\nit broke\n"),
            std::string::npos);
}

TEST(RunLoop, RunsOnTheCallingThreadWhenNoMoreThreadsCanBeCreated) {
  set_thread_report_name("main");
  // One thread start fails with EAGAIN, for which the loop falls back to the calling thread. The
  // body still runs, and its failure is reported under the name set above instead of the test's.
  inject_thread_start_failures(1, EAGAIN);
  RecordingReporter reporter;
  run({make_test("failer", fail)}, RunLoopSettings{.threads = 1}, {}, &reporter);
  ASSERT_EQ(reporter.outputs.size(), 1u);
  EXPECT_EQ(reporter.outputs[0].substr(0, 15), "\nthread 'main' ");
}

TEST(RunLoop, OtherThreadCreationErrorsStopTheRunner) {
  // EPERM gets no such fallback: run_tests raises the failure on the calling thread, where the
  // catch below receives it.
  inject_thread_start_failures(1, EPERM);
  RecordingReporter reporter;
  RunCounters counters;
  try {
    (void)run_tests({make_test("t", pass)}, {}, RunLoopSettings{.threads = 1}, reporter, counters);
    FAIL() << "no failure raised";
  } catch (const TestFailure& failure) {
    EXPECT_EQ(failure.message(),
              "failed to spawn thread to run test: Os { code: 1, kind: PermissionDenied, "
              "message: \"Operation not permitted\" }");
  }
}

TEST(EffectiveThreadCount, ReadsTheOptionThenTheEnvironment) {
  RunOptions options;
  EXPECT_EQ(effective_thread_count(options, Environment{{"NAVO_TEST_THREADS", "+3"}}), 3u);
  options.test_threads = 5;
  // The invalid "abc" raises nothing, because the option takes precedence over the variable.
  EXPECT_EQ(effective_thread_count(options, Environment{{"NAVO_TEST_THREADS", "abc"}}), 5u);
  EXPECT_GE(effective_thread_count(RunOptions{}, Environment{}), 1u);
}

// Without a setting, the processors available: never more than the affinity set.
TEST(EffectiveThreadCount, WithoutASettingTheAffinitySetBoundsTheCount) {
  const auto affinity = affinity_processor_count();
  ASSERT_TRUE(affinity);
  EXPECT_LE(effective_thread_count(RunOptions{}, Environment{}), *affinity);
}

TEST(EffectiveThreadCount, RejectsValuesThatAreNotPositiveIntegers) {
  // 18446744073709551616 is 2^64, one more than a 64-bit size_t can hold, so it covers overflow; "
  // 2" shows that leading blanks are not skipped, though a leading plus sign is accepted above.
  for (const char* value : {"0", "-1", "", "abc", "18446744073709551616", " 2"}) {
    SCOPED_TRACE(value);
    try {
      (void)effective_thread_count(RunOptions{}, Environment{{"NAVO_TEST_THREADS", value}});
      ADD_FAILURE() << "accepted";
    } catch (const TestFailure& failure) {
      EXPECT_EQ(failure.message(),
                "NAVO_TEST_THREADS is `" + std::string(value) + "`, should be a positive integer.");
    }
  }
}

}  // namespace
}  // namespace test_runner
