#include "test_runner/run/execution.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "test_runner/capture/capture.h"
#include "test_runner/capture/failure.h"
#include "test_runner/run/log_file.h"
#include "test_runner/platform/clock.h"
#include "test_runner/platform/cpu.h"
#include "test_runner/platform/threads.h"
#include "test_runner/run/selection.h"
#include "test_runner/command_line/settings.h"

namespace test_runner {

namespace {


class ResultQueue;

// One launched test: its case, its capture buffer and the result its thread hands back, with
// room for the task that runs it. Made and freed by the run loop, so that a passing test's
// thread allocates nothing of its own (a thread's first allocation sets up a per-thread cache
// that its exit tears down again, which would cost more than the rest of a trivial test).
//
// Everything a test thread reads lives in its slot or lives for the whole process (the slot's
// queue, the registry's texts and bodies): a thread abandoned by --fail-fast or by an output
// error may still run after the caller of the run loop has returned and freed its options.
struct TestSlot;

// The work of a test thread. It lives inside its slot, which the run loop frees once the
// thread has ended: deleting the task, as the thread does when the task is done, frees nothing.
class TestThreadTask final : public ThreadTask {
 public:
  explicit TestThreadTask(TestSlot& slot) : slot_(slot) {}
  static void* operator new(std::size_t, void* place) noexcept { return place; }
  static void operator delete(void*) noexcept {}

  void run() override;

 private:
  TestSlot& slot_;
};

struct TestSlot {
  TestCase test;
  std::size_t index = 0;
  std::shared_ptr<CaptureBuffer> buffer;  // null when capture is off
  std::optional<TimeReport> time_report;  // the slot's own copy of the run's time settings
  ResultQueue* queue = nullptr;           // outlives the slot's thread
  FinishedTest result;
  std::optional<ThreadHandle> thread;
  alignas(TestThreadTask) unsigned char task[sizeof(TestThreadTask)];
};

// Results travel from the test threads to the run loop through this queue, in finishing order.
// It holds at most one entry per started and unhandled test, so its room is fixed when it is
// made and a push never allocates.
class ResultQueue {
 public:
  explicit ResultQueue(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

  void push(TestSlot* slot) {
    {
      const std::lock_guard lock(mutex_);
      assert(count_ < ring_.size());
      ring_[(head_ + count_) % ring_.size()] = slot;
      ++count_;
    }
    ready_.notify_one();
  }

  // The next result, waiting until `deadline` at most (for ever without one); null when the
  // deadline came first.
  TestSlot* pop(std::optional<MonotonicClock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    const auto has_result = [this] { return count_ != 0; };
    if (deadline) {
      if (!ready_.wait_until(lock, *deadline, has_result)) return nullptr;
    } else {
      ready_.wait(lock, has_result);
    }
    TestSlot* next = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return next;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<TestSlot*> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// Whether the run loop runs `test`'s body: an ignored test, and every plain test in
// benchmarks-only mode, is reported without running.
bool runs_body(const TestCase& test, const RunOptions& options) {
  return options.run_tests && !test.descriptor.ignore;
}

// Writes a failure report for an exception that is not a TestFailure, as if it had been raised
// where the body was called.
std::string report_foreign_exception(std::string message) {
  try {
    raise_failure(std::move(message), SourceLocation{"<unknown>", 0, 0});
  } catch (const TestFailure& failure) {
    return failure.message();
  }
}

// Runs the slot's body on the calling thread, judges it and leaves the result in the slot.
void run_test_body(TestSlot& slot) {
  const TestCase& test = slot.test;
  const std::optional<TimeReport>& time_report = slot.time_report;
  if (slot.buffer != nullptr) set_capture_target(slot.buffer);
  const bool timing = time_report.has_value();
  const auto start = timing ? MonotonicClock::now() : MonotonicClock::time_point{};
  std::optional<std::string> failure;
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
  if (timing) exec_time = MonotonicClock::now() - start;
  if (slot.buffer != nullptr) set_capture_target(nullptr);
  slot.result.descriptor = test.descriptor;
  slot.result.outcome = judge_outcome(test.descriptor, failure, exec_time, time_report);
  slot.result.exec_time = exec_time;
  if (slot.buffer != nullptr) slot.result.output = slot.buffer->take();
}

void TestThreadTask::run() {
  set_thread_report_name(slot_.test.descriptor.name);
  run_test_body(slot_);
  // The last touch of the slot: from here on the run loop may take the result.
  slot_.queue->push(&slot_);
}

// Keeps the slots and the queue of a run whose test threads were abandoned for the rest of the
// process: those threads may still write into them, at any time. Kept where they stay
// reachable, so that a leak checker at the end of the process does not count them.
void keep_for_abandoned_threads(std::vector<TestSlot*> slots, ResultQueue* queue) {
  struct Abandoned {
    std::vector<TestSlot*> slots;
    ResultQueue* queue;
  };
  static std::mutex lock;
  static auto* const kept = new std::vector<Abandoned>;  // never freed, by design
  const std::lock_guard guard(lock);
  kept->push_back(Abandoned{std::move(slots), queue});
}

// Starts tests and hands their results to the loop. Owns the slots of started tests until their
// results are taken; slots and queue that an abandoned test thread may still use are left to
// the end of the process.
class Launcher {
 public:
  Launcher(const RunOptions& options, const RunLoopSettings& settings, std::size_t test_count)
      : options_(options),
        settings_(settings),
        queue_(new ResultQueue(std::min(settings.threads, test_count))) {}
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  ~Launcher() {
    const bool abandoned = std::any_of(started_.begin(), started_.end(), [](const TestSlot* slot) {
      return slot->thread.has_value();
    });
    if (abandoned) {  // their threads may still run and hand in results
      keep_for_abandoned_threads(std::move(started_), queue_);
      return;
    }
    for (TestSlot* slot : started_) delete slot;
    delete queue_;
  }

  // Starts `test`: ignored tests (and every plain test in benchmarks-only mode) are ready at
  // once; the others run on a new thread, or on this thread when the thread limit is reached.
  void launch(const TestCase& test, std::size_t index) {
    auto slot = std::make_unique<TestSlot>();
    slot->test = test;
    slot->index = index;
    slot->queue = queue_;
    slot->time_report = options_.time_report;
    if (!runs_body(test, options_)) {
      slot->result = FinishedTest{
          test.descriptor, TestOutcome{TestOutcome::Kind::Ignored, {}}, std::nullopt, {}};
      queue_->push(adopt(std::move(slot)));
      return;
    }
    switch_on_capture(settings_.capture);
    install_uncatchable_failure_guard();
    if (settings_.capture) slot->buffer = std::make_shared<CaptureBuffer>();
    std::unique_ptr<ThreadTask> task(new (slot->task) TestThreadTask(*slot));
    auto thread = start_thread(task, test.descriptor.name, settings_.stack_size);
    if (thread) {
      slot->thread = *thread;
      adopt(std::move(slot));
      return;
    }
    if (thread.error().code != EAGAIN) {
      raise_failure("failed to spawn thread to run test: " + os_error_text(thread.error()),
                    runner_location());
    }
    run_test_body(*slot);
    queue_->push(adopt(std::move(slot)));
  }

  // The next slot whose result has come, waiting until `deadline` at most (for ever without
  // one); null when the deadline came first.
  TestSlot* next_result(std::optional<MonotonicClock::time_point> deadline) {
    return queue_->pop(deadline);
  }

  // Waits for the slot's thread to end, if it had one, frees the slot and returns its result.
  FinishedTest finish(TestSlot* slot) {
    join(*slot);
    return take(slot);
  }

  // The result of the one test that is running (the last one launched): its thread hands the
  // result in before it ends, so waiting for the thread to end is the only wait.
  FinishedTest finish_only() {
    assert(started_.size() == 1);
    join(*started_.back());
    TestSlot* slot = queue_->pop(std::nullopt);
    assert(slot == started_.back());
    return take(slot);
  }

 private:
  static void join(TestSlot& slot) {
    if (!slot.thread) return;
    join_thread(*slot.thread);
    slot.thread.reset();
  }

  FinishedTest take(TestSlot* slot) {
    FinishedTest result = std::move(slot->result);
    started_.erase(std::find(started_.begin(), started_.end(), slot));
    delete slot;
    return result;
  }

  TestSlot* adopt(std::unique_ptr<TestSlot> slot) {
    started_.push_back(slot.get());
    return slot.release();
  }

  const RunOptions& options_;
  const RunLoopSettings& settings_;
  ResultQueue* queue_;
  std::vector<TestSlot*> started_;  // launched and not yet finished
};

// Log line, report, then the counters: in this order for every result.
IoResult handle_result(FinishedTest result, Reporter& reporter, RunCounters& counters,
                       LogFile* log) {
  if (log != nullptr) {
    if (auto logged = log->write_result(result.descriptor, result.outcome, result.exec_time);
        !logged) {
      return logged;
    }
  }
  if (auto reported = reporter.test_finished(result.descriptor, result.outcome, result.exec_time,
                                             result.output, counters);
      !reported) {
    return reported;
  }
  counters.record(std::move(result));
  return {};
}

IoResult run_one_at_a_time(const std::vector<TestCase>& tests, const RunOptions& options,
                           Launcher& launcher, Reporter& reporter, RunCounters& counters,
                           LogFile* log) {
  for (std::size_t index = 0; index < tests.size(); ++index) {
    if (auto started = reporter.test_started(tests[index].descriptor); !started) return started;
    launcher.launch(tests[index], index);
    FinishedTest result = launcher.finish_only();
    const bool failed = result.outcome.is_failure();
    if (auto handled = handle_result(std::move(result), reporter, counters, log); !handled) {
      return handled;
    }
    if (failed && options.fail_fast) break;
  }
  return {};
}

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
      deadlines.emplace_back(MonotonicClock::now() + settings.long_running_after, next);
      if (auto started = reporter.test_started(tests[next].descriptor); !started) return started;
      launcher.launch(tests[next], next);
      ++running;
      ++next;
    }
    TestSlot* slot = nullptr;
    while (slot == nullptr) {
      while (!deadlines.empty() && handled[deadlines.front().second]) deadlines.pop_front();
      if (deadlines.empty()) {
        slot = launcher.next_result(std::nullopt);
        break;
      }
      slot = launcher.next_result(deadlines.front().first);
      const auto now = MonotonicClock::now();
      while (!deadlines.empty() && deadlines.front().first <= now) {
        const std::size_t index = deadlines.front().second;
        deadlines.pop_front();
        if (handled[index]) continue;
        if (auto warned = reporter.test_timed_out(tests[index].descriptor); !warned) return warned;
      }
    }
    handled[slot->index] = true;
    --running;
    FinishedTest result = launcher.finish(slot);
    const bool failed = result.outcome.is_failure();
    if (auto done = handle_result(std::move(result), reporter, counters, log); !done) {
      return done;
    }
    if (failed && options.fail_fast) break;
  }
  return {};
}

}  // namespace

std::size_t effective_thread_count(const RunOptions& options, const Environment& env, bool quota) {
  if (options.test_threads) return static_cast<std::size_t>(*options.test_threads);
  const auto setting = thread_count_setting(env);
  if (!setting) raise_failure(setting.error().message, runner_location());
  if (*setting) return **setting;
  auto available = affinity_processor_count();
  if (!available) available = online_processor_count();
  if (!available) return 1;
  const auto limit = quota ? cgroup_processor_quota() : std::nullopt;
  return limit ? std::min(*available, *limit) : *available;
}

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
      if (failure->find(test.expected_message) == std::string::npos) {
        return {Kind::FailedWithMessage,
                "failure message did not contain the expected text\n  failure message: \"" +
                    *failure + "\"\n    expected text: \"" + std::string(test.expected_message) +
                    "\""};
      }
      break;
  }
  if (time_report && time_report->ensure_time && exec_time &&
      *exec_time >= time_report->thresholds(test.kind).critical) {
    return {Kind::TimeLimitExceeded, {}};
  }
  return {Kind::Passed, {}};
}

IoResult run_tests(std::vector<TestCase> tests, const RunOptions& options,
                   const RunLoopSettings& settings, Reporter& reporter, RunCounters& counters,
                   LogFile* log) {
  Launcher launcher(options, settings, tests.size());
  if (settings.threads <= 1) {
    return run_one_at_a_time(tests, options, launcher, reporter, counters, log);
  }
  return run_in_parallel(tests, options, settings, launcher, reporter, counters, log);
}

Result<bool, IoError> execute_tests(const RunOptions& options, TestRegistry registry,
                                    ReportOutput& out, const Environment& env) {
  // Selection is pure and writes nothing, so it is done first: whether any test will run decides
  // how much of the thread count is worth working out.
  std::vector<TestCase> tests = select_tests(registry, options);
  const bool any_test_runs =
      std::any_of(tests.begin(), tests.end(),
                  [&options](const TestCase& test) { return runs_body(test, options); });

  // The thread count serves the reporter (multi-threaded or not) and the run loop, and is worked
  // out once for both: the environment is a snapshot, and working out the processors again would
  // read the control group's quota files a second time for the same answer. When no test will
  // run, the count only decides whether the reporter writes each ignored line in one piece or in
  // two (the same bytes): the quota files, a twentieth of the start-up of such a run, are then
  // not read, and the affinity set alone gives the count.
  RunLoopSettings settings;
  settings.threads = effective_thread_count(options, env, any_test_runs);
  settings.capture = !options.no_capture;
  const ReporterSettings reporter_settings{.colour = out.colour(),
                                           .multi_threaded = settings.threads > 1,
                                           .bench_name_width = 0,
                                           .time_report = options.time_report,
                                           .show_output = options.show_output};
  const std::unique_ptr<Reporter> reporter = make_reporter(options.format, out, reporter_settings);

  std::optional<LogFile> log;
  if (options.log_file) {
    auto created = LogFile::create(*options.log_file);
    if (!created) return Unexpected{std::move(created).error()};
    log.emplace(std::move(*created));
  }

  const auto start = MonotonicClock::now();
  RunCounters counters;
  counters.show_output = options.show_output;
  counters.filtered_out = registry.size() - tests.size();
  counters.total = tests.size();
  const std::optional<std::uint64_t> seed = fix_shuffle_seed(options);
  if (auto started = reporter->run_started(tests.size(), seed); !started) {
    return Unexpected{std::move(started).error()};
  }

  settings.stack_size = min_stack_setting(env);
  if (seed) shuffle_order(*seed, tests);
  if (auto ran = run_tests(std::move(tests), options, settings, *reporter, counters,
                           log ? &*log : nullptr);
      !ran) {
    return Unexpected{std::move(ran).error()};
  }
  counters.suite_time = MonotonicClock::now() - start;
  return reporter->run_finished(counters);
}

}  // namespace test_runner
