/*
 * Runs the selected tests and reports their results. execute_tests settles the settings, makes the
 * reporter and the optional log, selects and perhaps shuffles the tests, and hands them to
 * run_tests, which picks a sequential or a parallel loop. In both loops a Launcher starts tests
 * and their results come back through a shared ResultQueue. Only the thread running the loop
 * writes the log, calls the reporter and updates the counters, so the queue is the one place here
 * that locks. An I/O error ends the run early and is passed up to the caller.
 */
#include "test_runner/execution.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "test_runner/capture.h"
#include "test_runner/failure.h"
#include "test_runner/log_file.h"
#include "test_runner/platform/clock.h"
#include "test_runner/platform/cpu.h"
#include "test_runner/platform/threads.h"
#include "test_runner/selection.h"

namespace test_runner {

namespace {

constexpr std::size_t kDefaultStack = std::size_t{2} << 20;
constexpr std::size_t kSmallestStack = 16384;  // the platform's minimum thread stack

// "+"? digits, as a value from 0 to 2^64 - 1.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Catches a lone "+" as well as empty text.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. After
    // 1844674407370955161, a digit 5 gives the limit 1844674407370955161 and is accepted, making
    // 2^64 - 1; a digit 6 gives the limit 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Results travel from the test threads to the run loop through this queue. Shared ownership:
// abandoned tests may still hand in their results after the loop has returned.
class ResultQueue {
 public:
  void push(std::size_t index, FinishedTest result) {
    {
      const std::lock_guard lock(mutex_);
      results_.emplace_back(index, std::move(result));
    }
    // Notified after the lock is released, so the woken thread need not wait for the mutex. Waking
    // one thread is enough, as the run loop is the only one that pops.
    ready_.notify_one();
  }

  // The next result, waiting until `deadline` at most (for ever without one).
  std::optional<std::pair<std::size_t, FinishedTest>> pop(
      std::optional<MonotonicClock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    // Checked under the lock before and after each wait, so a result pushed earlier is not missed
    // and a spurious wake-up does no harm.
    const auto has_result = [this] { return !results_.empty(); };
    if (deadline) {
      // On timeout this returns the predicate's value, so a result already queued is still
      // delivered when the deadline has passed.
      if (!ready_.wait_until(lock, *deadline, has_result)) return std::nullopt;
    } else {
      ready_.wait(lock, has_result);
    }
    auto next = std::move(results_.front());
    results_.pop_front();
    return next;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<std::size_t, FinishedTest>> results_;
};

// Writes a failure report for an exception that is not a TestFailure, as if it had been raised
// where the body was called.
std::string report_foreign_exception(std::string message) {
  try {
    // Raised only to be caught at once: what is wanted is the message that raise_failure puts into
    // the TestFailure.
    raise_failure(std::move(message), SourceLocation{"<unknown>", 0, 0});
  } catch (const TestFailure& failure) {
    return failure.message();
  }
}

// Runs one test's body on the calling thread and judges it.
FinishedTest run_test_body(const TestCase& test, bool capture,
                           const std::optional<TimeReport>& time_report) {
  // Made even when nothing is captured, so that take() below has a buffer to empty.
  auto buffer = std::make_shared<CaptureBuffer>();
  if (capture) set_capture_target(buffer);
  const bool timing = time_report.has_value();
  const auto start = timing ? MonotonicClock::now() : MonotonicClock::time_point{};
  std::optional<std::string> failure;
  // A body can fail by returning a failure or by throwing; both end up as text in `failure`. The
  // last handler takes whatever the others do not, so no C++ exception from the body reaches the
  // thread's entry point or the run loop.
  try {
    mark_body_start();
    const BodyResult result = test.body();
    if (result.failure) failure = std::string(*result.failure);
  } catch (const TestFailure& raised) {
    failure = raised.message();
  } catch (const std::exception& error) {
    failure = report_foreign_exception(std::string("uncaught exception: ") + error.what());
  } catch (...) {
    failure = report_foreign_exception("uncaught exception of an unknown type");
  }
  std::optional<std::chrono::nanoseconds> exec_time;
  // Read before the outcome is judged, so the judging is not counted in the test's time.
  if (timing) exec_time = MonotonicClock::now() - start;
  // Comes after the handlers, so the target is still set while they run. It must be cleared
  // because the body may have run on the run loop's own thread, which goes on to report.
  if (capture) set_capture_target(nullptr);
  FinishedTest finished{test.descriptor,
                        judge_outcome(test.descriptor, failure, exec_time, time_report), exec_time,
                        buffer->take()};
  return finished;
}

// Holds its own copies of the test and the time report and a share of the queue, not references
// into the Launcher. The thread may still be running after the loop has returned and the Launcher
// is gone.
class TestThreadTask final : public ThreadTask {
 public:
  TestThreadTask(TestCase test, std::size_t index, bool capture,
                 const std::optional<TimeReport>& time_report, std::shared_ptr<ResultQueue> queue)
      : test_(test),
        index_(index),
        capture_(capture),
        time_report_(time_report),
        queue_(std::move(queue)) {}

  void run() override {
    set_thread_report_name(std::string(test_.descriptor.name));
    // The push is the last step, so once the loop has the result, the thread has nearly nothing
    // left to do.
    queue_->push(index_, run_test_body(test_, capture_, time_report_));
  }

 private:
  TestCase test_;
  std::size_t index_;
  bool capture_;
  std::optional<TimeReport> time_report_;
  std::shared_ptr<ResultQueue> queue_;
};

// Starts tests and hands their results to the loop; knows which ran on a thread of their own.
class Launcher {
 public:
  // Options and settings are kept by reference and must outlive the Launcher.
  Launcher(const RunOptions& options, const RunLoopSettings& settings)
      : options_(options), settings_(settings), queue_(std::make_shared<ResultQueue>()) {}

  // Starts `test`: ignored tests (and every plain test in benchmarks-only mode) are ready at
  // once; the others run on a new thread, or on this thread when the thread limit is reached.
  void launch(const TestCase& test, std::size_t index) {
    // The ready result goes through the same queue as the others, so the loops can count on one
    // result for each launched test and need no special case.
    if (test.descriptor.ignore || !options_.run_tests) {
      queue_->push(index, FinishedTest{test.descriptor, TestOutcome{TestOutcome::Kind::Ignored, {}},
                                       std::nullopt, {}});
      return;
    }
    std::unique_ptr<ThreadTask> task = std::make_unique<TestThreadTask>(
        test, index, settings_.capture, options_.time_report, queue_);
    auto thread = start_thread(task, test.descriptor.name, settings_.stack_size);
    if (thread) {
      threads_.emplace_back(index, *thread);
      return;
    }
    // EAGAIN is the system's answer when it has no room for another thread. Any other error is
    // raised as a failure.
    if (thread.error().code != EAGAIN) {
      raise_failure("failed to spawn thread to run test: " + os_error_text(thread.error()),
                    SourceLocation{"test_runner/execution.cc", __LINE__, 7});
    }
    // The body blocks the run loop until it ends, so no other test is started and no warning is
    // given meanwhile. No entry is added to threads_, which makes the later join() do nothing.
    queue_->push(index, run_test_body(test, settings_.capture, options_.time_report));
  }

  std::optional<std::pair<std::size_t, FinishedTest>> next_result(
      std::optional<MonotonicClock::time_point> deadline) {
    return queue_->pop(deadline);
  }

  // Waits for the thread of the test at `index`, if it had one.
  void join(std::size_t index) {
    // A plain search is enough: entries are removed as results come in, so the list holds no more
    // than the tests now running.
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->first == index) {
        join_thread(it->second);
        // erase() invalidates the iterator, so the loop has to be left at once.
        threads_.erase(it);
        return;
      }
    }
  }

 private:
  const RunOptions& options_;
  const RunLoopSettings& settings_;
  std::shared_ptr<ResultQueue> queue_;
  std::vector<std::pair<std::size_t, ThreadHandle>> threads_;
};

// Log line, report, then the counters: in this order for every result.
IoResult handle_result(FinishedTest result, Reporter& reporter, RunCounters& counters,
                       LogFile* log) {
  // If the log line cannot be written, neither the reporter nor the counters see this result.
  if (log != nullptr) {
    if (auto logged = log->write_result(result.descriptor, result.outcome, result.exec_time);
        !logged) {
      return logged;
    }
  }
  // The reporter is given the counters as they stood before this result.
  if (auto reported = reporter.test_finished(result.descriptor, result.outcome, result.exec_time,
                                             result.output, counters);
      !reported) {
    return reported;
  }
  // Must be last, since it moves the result away.
  counters.record(std::move(result));
  return {};
}

// Each test is reported, started, awaited and joined before the next one begins. The wait has no
// deadline, so this loop gives no long-running warnings.
IoResult run_one_at_a_time(const std::vector<TestCase>& tests, const RunOptions& options,
                           Launcher& launcher, Reporter& reporter, RunCounters& counters,
                           LogFile* log) {
  for (std::size_t index = 0; index < tests.size(); ++index) {
    if (auto started = reporter.test_started(tests[index].descriptor); !started) return started;
    launcher.launch(tests[index], index);
    // Without a deadline pop() returns only with a result, which is why it is dereferenced
    // unchecked below.
    auto result = launcher.next_result(std::nullopt);
    launcher.join(result->first);
    // Read now, because handle_result takes the result over.
    const bool failed = result->second.outcome.is_failure();
    if (auto handled = handle_result(std::move(result->second), reporter, counters, log);
        !handled) {
      return handled;
    }
    // Stopping on a failed test still returns success: the IoResult speaks of output errors only,
    // and the failure itself is in the counters.
    if (failed && options.fail_fast) break;
  }
  return {};
}

// Keeps up to settings.threads tests running: fill the free places, wait for one result, handle
// it, repeat. Leaving early, on fail_fast or an output error, does not wait for tests that are
// still running.
IoResult run_in_parallel(const std::vector<TestCase>& tests, const RunOptions& options,
                         const RunLoopSettings& settings, Launcher& launcher, Reporter& reporter,
                         RunCounters& counters, LogFile* log) {
  // Warning deadlines of started tests, in start order; `handled` marks finished tests.
  std::deque<std::pair<MonotonicClock::time_point, std::size_t>> deadlines;
  std::vector<bool> handled(tests.size(), false);
  std::size_t next = 0;
  std::size_t running = 0;
  while (next < tests.size() || running > 0) {
    while (running < settings.threads && next < tests.size()) {
      // Every test gets the same delay on a clock that never goes back, so start order is also
      // deadline order and the front entry is the earliest.
      deadlines.emplace_back(MonotonicClock::now() + settings.long_running_after, next);
      if (auto started = reporter.test_started(tests[next].descriptor); !started) return started;
      launcher.launch(tests[next], next);
      ++running;
      ++next;
    }
    std::optional<std::pair<std::size_t, FinishedTest>> result;
    // Waits for one result, waking at each deadline to warn. With a delay of 60 s and tests
    // started at 0 s and 5 s, the first wait ends at 60 s, the first test is warned about, and the
    // next wait lasts until 65 s.
    while (!result) {
      while (!deadlines.empty() && handled[deadlines.front().second]) deadlines.pop_front();
      // Every running test has been warned about already, so there is nothing left to wake up for.
      if (deadlines.empty()) {
        result = launcher.next_result(std::nullopt);
        break;
      }
      result = launcher.next_result(deadlines.front().first);
      const auto now = MonotonicClock::now();
      // Each expired entry is removed as it is looked at, so a test is warned about at most once.
      while (!deadlines.empty() && deadlines.front().first <= now) {
        const std::size_t index = deadlines.front().second;
        deadlines.pop_front();
        // Finished tests are otherwise dropped only from the front, so one may still sit behind an
        // entry that has just expired.
        if (handled[index]) continue;
        if (auto warned = reporter.test_timed_out(tests[index].descriptor); !warned) return warned;
      }
    }
    launcher.join(result->first);
    // The deadline entry stays in the queue; this mark is what makes the loop above pass over it.
    handled[result->first] = true;
    --running;
    const bool failed = result->second.outcome.is_failure();
    if (auto done = handle_result(std::move(result->second), reporter, counters, log); !done) {
      return done;
    }
    if (failed && options.fail_fast) break;
  }
  return {};
}

}  // namespace

// The first source that has an answer wins: the command-line option, then the variable, then the
// machine. With the option given, the variable is not looked at, even if it is malformed.
std::size_t effective_thread_count(const RunOptions& options, const Environment& env) {
  if (options.test_threads) return static_cast<std::size_t>(*options.test_threads);
  if (const auto value = env.get_text("NAVO_TEST_THREADS")) {
    const auto count = parse_decimal(*value);
    if (!count || *count == 0) {
      raise_failure("NAVO_TEST_THREADS is `" + std::string(*value) +
                        "`, should be a positive integer.",
                    SourceLocation{"test_runner/execution.cc", __LINE__, 9});
    }
    return static_cast<std::size_t>(*count);
  }
  // The processors this process may run on come first; the number online is used only when that is
  // not known, and a single thread when neither is.
  auto available = affinity_processor_count();
  if (!available) available = online_processor_count();
  if (!available) return 1;
  const auto quota = cgroup_processor_quota();
  // A quota can only lower the count: 8 processors with a quota of 2 give 2, with a quota of 16
  // they give 8.
  return quota ? std::min(*available, *quota) : *available;
}

std::size_t test_thread_stack_size(const Environment& env) {
  // Worked out on the first call and kept for the life of the process, so later calls return the
  // same size whatever environment they pass. Initialising a local static is thread-safe.
  static const std::size_t size = [&env] {
    const auto value = env.get_text("NAVO_MIN_STACK");
    const auto bytes = value ? parse_decimal(*value) : std::nullopt;
    if (!bytes) return kDefaultStack;
    return static_cast<std::size_t>(std::max<std::uint64_t>(*bytes, kSmallestStack));
  }();
  return size;
}

// First compares the failure, or its absence, with what the test expects, and returns at once on a
// mismatch. The time limit is looked at only for tests that would otherwise pass, so a slow
// failing test is reported as failed, not as too slow.
TestOutcome judge_outcome(const TestDescriptor& test, const std::optional<std::string>& failure,
                          std::optional<std::chrono::nanoseconds> exec_time,
                          const std::optional<TimeReport>& time_report) {
  using Kind = TestOutcome::Kind;
  switch (test.expected_failure) {
    case ExpectedFailure::No:
      if (failure) return {Kind::Failed, {}};
      break;
    case ExpectedFailure::Yes:
      if (!failure) return {Kind::FailedWithMessage, "test did not fail as expected"};
      break;
    case ExpectedFailure::YesWithMessage:
      if (!failure) return {Kind::FailedWithMessage, "test did not fail as expected"};
      // A substring is enough: the expected text "out of range" is found in "index 5 out of
      // range". The comparison is case-sensitive.
      if (failure->find(test.expected_message) == std::string::npos) {
        return {Kind::FailedWithMessage,
                "failure message did not contain the expected text\n  failure message: \"" +
                    *failure + "\"\n    expected text: \"" + std::string(test.expected_message) +
                    "\""};
      }
      break;
  }
  // The limit is inclusive: with a critical time of 2000 ms, a test taking exactly 2000 ms exceeds
  // it.
  if (time_report && time_report->ensure_time && exec_time &&
      *exec_time >= time_report->thresholds(test.kind).critical) {
    return {Kind::TimeLimitExceeded, {}};
  }
  return {Kind::Passed, {}};
}

IoResult run_tests(std::vector<TestCase> tests, const RunOptions& options,
                   const RunLoopSettings& settings, Reporter& reporter, RunCounters& counters,
                   LogFile* log) {
  Launcher launcher(options, settings);
  // Matches the multi_threaded flag that execute_tests gives the reporter, which is set only above
  // one thread.
  if (settings.threads <= 1) {
    return run_one_at_a_time(tests, options, launcher, reporter, counters, log);
  }
  return run_in_parallel(tests, options, settings, launcher, reporter, counters, log);
}

Result<bool, IoError> execute_tests(const RunOptions& options, TestRegistry registry,
                                    ReportOutput& out, const Environment& env) {
  RunLoopSettings settings;
  // Needed this early because the reporter is told whether tests run in parallel.
  settings.threads = effective_thread_count(options, env);
  settings.capture = !options.no_capture;
  const ReporterSettings reporter_settings{.colour = out.colour(),
                                           .multi_threaded = settings.threads > 1,
                                           .bench_name_width = 0,
                                           .time_report = options.time_report,
                                           .show_output = options.show_output};
  const std::unique_ptr<Reporter> reporter = make_reporter(options.format, out, reporter_settings);

  std::optional<LogFile> log;
  // Created before any test starts, so a log that cannot be opened ends the run without running
  // tests.
  if (options.log_file) {
    auto created = LogFile::create(*options.log_file);
    if (!created) return Unexpected{std::move(created).error()};
    log.emplace(std::move(*created));
  }

  // The suite time counted from here includes selecting and shuffling the tests.
  const auto start = MonotonicClock::now();
  std::vector<TestCase> tests = select_tests(registry, options);
  RunCounters counters;
  counters.show_output = options.show_output;
  counters.filtered_out = registry.size() - tests.size();
  counters.total = tests.size();
  // Fixed before the start is reported, so that the seed shown to the user is the one that orders
  // the tests.
  const std::optional<std::uint64_t> seed = fix_shuffle_seed(options);
  if (auto started = reporter->run_started(tests.size(), seed); !started) {
    return Unexpected{std::move(started).error()};
  }

  settings.threads = effective_thread_count(options, env);
  settings.stack_size = test_thread_stack_size(env);
  // Only the order changes, so the totals already counted and reported still hold.
  if (seed) shuffle_order(*seed, tests);
  if (auto ran = run_tests(std::move(tests), options, settings, *reporter, counters,
                           log ? &*log : nullptr);
      !ran) {
    return Unexpected{std::move(ran).error()};
  }
  // Has to be set before run_finished, which is handed the counters.
  counters.suite_time = MonotonicClock::now() - start;
  return reporter->run_finished(counters);
}

}  // namespace test_runner
