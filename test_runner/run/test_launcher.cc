#include "test_runner/run/test_launcher.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "test_runner/capture/capture.h"
#include "test_runner/capture/failure.h"
#include "test_runner/platform/doorbell.h"
#include "test_runner/platform/threads.h"
#include "test_runner/reporters/human_text.h"
#include "test_runner/run/judgement.h"
#include "test_runner/runner_processes/cancellation.h"
#include "test_runner/runner_processes/children.h"
#include "test_runner/runner_processes/job_control.h"
#include "test_runner/runner_processes/process.h"

namespace test_runner {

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
// thread has ended: deleting the task, as the thread does when the task is done, frees nothing,
// so a test thread whose body does not allocate never calls the allocator (a separately
// allocated task costs a trivial test a quarter more instructions).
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
  MonotonicClock::time_point launched;
  ChildWatch watch;  // the runner executable the test's thread runs
  std::optional<ThreadHandle> thread;
  alignas(TestThreadTask) unsigned char task[sizeof(TestThreadTask)];
};

// Results travel from the test threads to the run loop through this queue, in finishing order.
// It holds at most one entry per started and unhandled test, so its room is fixed when it is
// made and a push never allocates. The loop's wait for a result also wakes for the cancellation
// event: a cancellation is one more event of the loop, which it takes on the main thread.
class ResultQueue {
 public:
  explicit ResultQueue(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

  // A test thread hands in its slot; the bell rings only when the loop waits.
  void push(TestSlot* slot) {
    {
      const std::lock_guard lock(mutex_);
      assert(count_ < ring_.size());
      ring_[(head_ + count_) % ring_.size()] = slot;
      ++count_;
    }
    if (waiting_.exchange(false)) bell_.ring();
  }

  // Whether the run is cancelled: a cancellation has begun (see
  // runner_processes/cancellation.h). Run loop only.
  bool cancelled() {
    if (!cancelled_ && cancellation_signal() != 0) cancelled_ = true;
    return cancelled_;
  }

  // Rung by a test thread that parks in a cancellation.
  Doorbell& bell() { return bell_; }

  // During a cancellation: the next result, waiting until `deadline`, a ring without one (a test
  // thread parked) or a second cancellation signal at most; null then. Run loop only.
  TestSlot* pop_through_cancellation(MonotonicClock::time_point deadline) {
    if (TestSlot* next = take_or_wait_for_bell()) return next;
    (void)bell_.wait(deadline, cancellation_hurry_fd());
    return take_after_wait();
  }

  // Whether a result is in, so that pop returns at once.
  bool holds_result() {
    const std::lock_guard lock(mutex_);
    return count_ != 0;
  }

  // The next result, waiting until `deadline` at most (for ever without one); null when the
  // deadline came first or the run is cancelled, once the results already in are taken. Run
  // loop only.
  TestSlot* pop(std::optional<MonotonicClock::time_point> deadline) {
    for (;;) {
      if (TestSlot* next = take_or_wait_for_bell()) return next;
      if (cancelled()) break;
      const Doorbell::Woken woken = bell_.wait(deadline, cancellation_event_fd());
      if (woken == Doorbell::Woken::Readable) cancelled_ = true;
      if (woken == Doorbell::Woken::Deadline) break;
    }
    return take_after_wait();
  }

 private:
  // The oldest result when one is in; else null, and the next push rings the bell. The mark is
  // set under the lock that a push takes first: a push after it sees it.
  TestSlot* take_or_wait_for_bell() {
    const std::lock_guard lock(mutex_);
    waiting_.store(count_ == 0);
    return count_ != 0 ? take_next() : nullptr;
  }

  // After a wait: the oldest result when one came meanwhile, else null; pushes ring no more.
  TestSlot* take_after_wait() {
    waiting_.store(false);
    const std::lock_guard lock(mutex_);
    return count_ != 0 ? take_next() : nullptr;
  }

  // The oldest result; the caller holds mutex_ and count_ is not 0.
  TestSlot* take_next() {
    TestSlot* next = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return next;
  }

  std::mutex mutex_;
  std::vector<TestSlot*> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::atomic<bool> waiting_{false};  // the loop waits (or is about to) for the bell
  Doorbell bell_;
  bool cancelled_ = false;  // run loop only
};

namespace {

// ", while its runner executable {runner} (pid {pid}) had been running for {ran}s", or the
// words for a test without one.
std::string runner_clause(const RunnerState& state) {
  if (state.runner.empty()) {
    if (!state.device_wait.empty()) {
      return ", while the test waited for a free V410 (" + std::string(state.device_wait) + ")";
    }
    return ", while no runner executable of the test was running";
  }
  std::string clause = ", while its runner executable ";
  clause += state.runner;
  clause += " (pid ";
  clause += std::to_string(state.pid);
  clause += ") had been running for ";
  clause += fixed_seconds(state.ran, 3);
  clause += "s";
  return clause;
}

}  // namespace

std::string cancelled_note(std::string_view signal, std::chrono::nanoseconds ran,
                           const RunnerState& state) {
  std::string note = "cancelled by ";
  note += signal;
  note += " after ";
  note += fixed_seconds(ran, 3);
  note += "s";
  note += runner_clause(state);
  if (!state.runner.empty()) note += "; the runner received SIGTERM";
  return note;
}

std::string ended_by_error_note(std::string_view error, std::chrono::nanoseconds ran,
                                const RunnerState& state) {
  std::string note = "the run ended at an output error after ";
  note += fixed_seconds(ran, 3);
  note += "s";
  note += runner_clause(state);
  note += ": ";
  note += error;
  return note;
}

bool runs_body(const TestCase& test, const RunOptions& options) {
  return options.run_tests && !test.descriptor.ignore;
}

namespace {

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
  watch_children_of_this_thread(&slot.watch);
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
  watch_children_of_this_thread(nullptr);
  if (slot.buffer != nullptr) set_capture_target(nullptr);
  slot.result.descriptor = test.descriptor;
  slot.result.outcome = judge_outcome(test.descriptor, failure, exec_time, time_report);
  slot.result.exec_time = exec_time;
  if (slot.buffer != nullptr) slot.result.output = slot.buffer->take();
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

// Waits for the slot's thread to end, if it had one.
void join(TestSlot& slot) {
  if (!slot.thread) return;
  join_thread(*slot.thread);
  slot.thread.reset();
}

}  // namespace

void TestThreadTask::run() {
  set_thread_report_name(slot_.test.descriptor.name);
  run_test_body(slot_);
  // The last touch of the slot: from here on the run loop may take the result.
  slot_.queue->push(&slot_);
}

Launcher::Launcher(const RunOptions& options, const RunLoopSettings& settings,
                   std::size_t test_count)
    : options_(options),
      settings_(settings),
      queue_(new ResultQueue(std::min(settings.threads, test_count))) {}

Launcher::~Launcher() {
  join_ending();
  const bool abandoned = std::any_of(started_.begin(), started_.end(),
                                     [](const TestSlot* slot) { return slot->thread.has_value(); });
  if (abandoned) {  // their threads may still run and hand in results
    keep_for_abandoned_threads(std::move(started_), queue_);
    return;
  }
  for (TestSlot* slot : started_) delete slot;
  delete queue_;
}

void Launcher::launch(const TestCase& test, std::size_t index) {
  auto slot = std::make_unique<TestSlot>();
  slot->test = test;
  slot->index = index;
  slot->queue = queue_;
  slot->time_report = options_.time_report;
  slot->launched = MonotonicClock::now();
  slot->watch.bell = &queue_->bell();
  if (!runs_body(test, options_)) {
    slot->result = FinishedTest{
        test.descriptor, TestOutcome{TestOutcome::Kind::Ignored, {}}, std::nullopt, {}};
    queue_->push(adopt(slot.release()));
    return;
  }
  switch_on_capture(settings_.capture);
  install_job_control_handlers();
  install_uncatchable_failure_guard();
  if (settings_.capture) slot->buffer = std::make_shared<CaptureBuffer>();
  std::unique_ptr<ThreadTask> task(new (slot->task) TestThreadTask(*slot));
  auto thread = start_thread(task, test.descriptor.name, settings_.stack_size);
  // The previous test's thread ends while this one starts.
  join_ending();
  if (thread) {
    slot->thread = *thread;
    adopt(slot.release());
    return;
  }
  if (thread.error().code != EAGAIN) {
    raise_failure("failed to spawn thread to run test: " + os_error_text(thread.error()),
                  runner_location());
  }
  run_test_body(*slot);
  queue_->push(adopt(slot.release()));
}

TestSlot* Launcher::next_result(std::optional<MonotonicClock::time_point> deadline) {
  return queue_->pop(deadline);
}

bool Launcher::result_ready() const { return queue_->holds_result(); }

std::size_t Launcher::index_of(const TestSlot& slot) { return slot.index; }

FinishedTest Launcher::finish(TestSlot* slot) {
  join(*slot);
  return take(slot);
}

std::optional<FinishedTest> Launcher::finish_only() {
  assert(started_.size() == 1);
  TestSlot* slot = queue_->pop(std::nullopt);
  if (slot == nullptr) return std::nullopt;  // cancelled
  assert(slot == started_.back());
  // The thread has handed in its result and is ending; its task still lives in the slot.
  FinishedTest result = std::move(slot->result);
  started_.pop_back();
  if (slot->thread) {
    ending_ = slot;
  } else {
    delete slot;
  }
  return result;
}

bool Launcher::cancelled() const { return queue_->cancelled(); }

bool Launcher::any_finishing() {
  return std::any_of(started_.begin(), started_.end(), [](TestSlot* slot) {
    const std::lock_guard lock(slot->watch.lock);
    switch (slot->watch.phase) {
      case ChildWatch::Phase::Finishing:
        return true;
      case ChildWatch::Phase::Running:
        // The cancellation marked every runner it sent SIGTERM to before the run loop saw it:
        // an unmarked runner had ended before, and its thread goes on (or parks, and rings).
        return child_mark(slot->watch.pid) != ChildMark::Signalled;
      case ChildWatch::Phase::Idle:
      case ChildWatch::Phase::Parked:
        return false;
    }
    return false;
  });
}

std::vector<FinishedTest> Launcher::cancel_running(int signal) {
  // A runner executable whose start is under way shows in its test's watch once it has started.
  await_spawns(std::chrono::seconds(1));
  // A test whose runner had ended before the cancellation reached it goes on to its own result,
  // which the report waits for (unless its thread parks, at a start of another runner, or a
  // second signal ends the waiting); so do the results handed in meanwhile.
  std::vector<FinishedTest> results;
  const auto deadline = MonotonicClock::now() + kFinishingWait;
  while (any_finishing() && MonotonicClock::now() < deadline && !cancellation_hurried()) {
    if (TestSlot* slot = queue_->pop_through_cancellation(deadline)) {
      results.push_back(finish(slot));
    }
  }
  while (TestSlot* slot = queue_->pop_through_cancellation(MonotonicClock::now())) {
    results.push_back(finish(slot));
  }
  const std::string_view name = cancellation_signal_name(signal);
  fail_running(results, [name](std::chrono::nanoseconds ran, const RunnerState& state) {
    return cancelled_note(name, ran, state);
  });
  return results;
}

std::vector<FinishedTest> Launcher::end_running(std::string_view error) {
  std::vector<FinishedTest> results;
  fail_running(results, [error](std::chrono::nanoseconds ran, const RunnerState& state) {
    return ended_by_error_note(error, ran, state);
  });
  return results;
}

void Launcher::fail_running(std::vector<FinishedTest>& results, const NoteMaker& note) {
  const auto now = MonotonicClock::now();
  results.reserve(results.size() + started_.size());
  for (TestSlot* slot : started_) {
    FinishedTest& result = results.emplace_back();
    result.descriptor = slot->test.descriptor;
    std::string runner;
    std::string device_wait;
    int pid = 0;
    MonotonicClock::time_point runner_started{};
    std::shared_ptr<KeptOutput> runner_output;
    {
      const std::lock_guard lock(slot->watch.lock);
      runner = slot->watch.program;
      device_wait = slot->watch.device_wait;
      pid = slot->watch.pid;
      runner_started = slot->watch.started;
      runner_output = slot->watch.output;
    }
    const RunnerState state{runner, pid,
                            runner.empty() ? std::chrono::nanoseconds{} : now - runner_started,
                            device_wait};
    result.outcome =
        TestOutcome{TestOutcome::Kind::FailedWithMessage, note(now - slot->launched, state)};
    if (slot->time_report) result.exec_time = now - slot->launched;
    if (slot->buffer != nullptr) {
      result.output = slot->buffer->take();
      // The runner's last lines: where an operator sees what the device was doing.
      if (runner_output != nullptr) result.output += runner_output->text();
    }
  }
}

FinishedTest Launcher::take(TestSlot* slot) {
  FinishedTest result = std::move(slot->result);
  started_.erase(std::find(started_.begin(), started_.end(), slot));
  delete slot;
  return result;
}

void Launcher::join_ending() {
  if (ending_ == nullptr) return;
  join(*ending_);
  delete std::exchange(ending_, nullptr);
}

TestSlot* Launcher::adopt(TestSlot* slot) {
  started_.push_back(slot);
  return slot;
}

}  // namespace test_runner
