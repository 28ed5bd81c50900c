// The machinery under the run loop: starts each test on a thread of its own (or, when no thread
// can be had, on the calling thread), and hands the results back in finishing order. Each test
// lives in a slot that holds everything its thread reads, so that a thread abandoned by
// --fail-fast or by an output error never reads what the caller has freed. Main thread only; the
// test threads touch nothing but their slots and the result queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_runner/command_line/options.h"
#include "test_runner/outcome_types.h"
#include "test_runner/platform/clock.h"
#include "test_runner/registry_types.h"

namespace test_runner {

struct RunLoopSettings {
  std::size_t threads = 1;
  std::size_t stack_size = std::size_t{2} << 20;
  bool capture = true;
  std::chrono::nanoseconds long_running_after = std::chrono::seconds(60);
};

// What a running test was doing when the run ended: its runner executable `runner` (empty when
// none) with `pid`, running for `ran`; or, without one, the devices it waited for
// (`device_wait`, empty when it waited for none).
struct RunnerState {
  std::string_view runner;
  int pid = 0;
  std::chrono::nanoseconds ran{};
  std::string_view device_wait;
};

// The failure message of a test cancelled by `signal` (for example "SIGTERM") after it ran for
// `ran`, saying what it was doing (`state`).
std::string cancelled_note(std::string_view signal, std::chrono::nanoseconds ran,
                           const RunnerState& state);

// The failure message of a test still running when an output error (`error`, the line after
// "error: ") ended the run, after it ran for `ran`, saying what it was doing (`state`).
std::string ended_by_error_note(std::string_view error, std::chrono::nanoseconds ran,
                                const RunnerState& state);

// Whether the run loop runs `test`'s body: an ignored test, and every plain test in
// benchmarks-only mode, is reported without running.
bool runs_body(const TestCase& test, const RunOptions& options);

struct TestSlot;  // one launched test
class ResultQueue;

// Starts tests and hands their results to the loop. Owns the slots of started tests until their
// results are taken; slots and queue that an abandoned test thread may still use are left to
// the end of the process.
class Launcher {
 public:
  Launcher(const RunOptions& options, const RunLoopSettings& settings, std::size_t test_count);
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;
  ~Launcher();

  // Starts `test`, the `index`-th of the run: ignored tests (and every plain test in
  // benchmarks-only mode) are ready at once; the others run on a new thread, or on this thread
  // when no thread can be had for want of resources. Raises a failure on the calling thread when
  // thread creation fails otherwise.
  void launch(const TestCase& test, std::size_t index);

  // The next slot whose result has come, waiting until `deadline` at most (for ever without
  // one); null when the deadline came first.
  TestSlot* next_result(std::optional<MonotonicClock::time_point> deadline);
  // Whether a result has come, so that next_result returns without waiting.
  bool result_ready() const;

  // The index given to launch() for the slot's test.
  static std::size_t index_of(const TestSlot& slot);

  // Waits for the slot's thread to end, if it had one, frees the slot and returns its result.
  FinishedTest finish(TestSlot* slot);

  // The result of the one test that is running (the last one launched), or nothing when the run
  // was cancelled first. One wait, which a cancellation ends as well. The test's thread, which
  // has handed in its result and is ending, is joined once the next test's thread has started
  // (or when the launcher goes): the one ends while the other starts.
  std::optional<FinishedTest> finish_only();

  // Whether a cancellation has begun (see runner_processes/cancellation.h): next_result then
  // returns the results already handed in, then null at once.
  bool cancelled() const;

  // The results of the tests still running when the run was cancelled by `signal`: first those
  // handed in meanwhile, in finishing order, among them each test whose runner executable had
  // ended before the cancellation reached it (waited for kFinishingWait at most); then, in start
  // order, the others, each as a failure that says what it was doing, with the output it had
  // captured so far. Their threads are left to themselves; their slots live on.
  std::vector<FinishedTest> cancel_running(int signal);
  static constexpr std::chrono::seconds kFinishingWait{2};

  // The tests still running when an output error (`error`, the line after "error: ") ended the
  // run, in start order, each as a failure that says so, with the output it had captured so
  // far. Their threads are left to themselves; their slots live on.
  std::vector<FinishedTest> end_running(std::string_view error);

 private:
  FinishedTest take(TestSlot* slot);
  TestSlot* adopt(TestSlot* slot);
  // Joins the thread of the slot finish_only took the result of, and frees the slot.
  void join_ending();
  // Whether a started test's runner executable had ended before the cancellation reached it and
  // its thread goes on to a result of its own.
  bool any_finishing();
  // Appends a failure for each test still running, its message made by `note` from how long the
  // test ran and what it was doing.
  using NoteMaker = std::function<std::string(std::chrono::nanoseconds, const RunnerState&)>;
  void fail_running(std::vector<FinishedTest>& results, const NoteMaker& note);

  const RunOptions& options_;
  const RunLoopSettings& settings_;
  ResultQueue* queue_;
  std::vector<TestSlot*> started_;  // launched and not yet finished
  TestSlot* ending_ = nullptr;      // result taken, its thread not yet joined
};

}  // namespace test_runner
