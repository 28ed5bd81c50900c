#include "test_runner/run/execution.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_runner/capture/failure.h"
#include "test_runner/command_line/settings.h"
#include "test_runner/platform/clock.h"
#include "test_runner/platform/cpu.h"
#include "test_runner/reporters/file_report.h"
#include "test_runner/reporters/reporter_fan.h"
#include "test_runner/run/engine_files.h"
#include "test_runner/run/log_file.h"
#include "test_runner/run/report_files.h"
#include "test_runner/run/selection.h"
#include "test_runner/runner_processes/cancellation.h"
#include "test_runner/runner_processes/device_pool.h"
#include "test_runner/runner_processes/process.h"

namespace test_runner {

namespace {

// The reports (the log line among them), then the counters: in this order for every result. A
// result that a report failed on still counts: the reports that go on have it.
IoResult handle_result(FinishedTest result, Reporter& reporter, RunCounters& counters) {
  IoResult reported = reporter.test_finished(result.descriptor, result.outcome, result.exec_time,
                                             result.output, counters);
  counters.record(std::move(result));
  return reported;
}

IoResult run_one_at_a_time(const std::vector<TestCase>& tests, const RunOptions& options,
                           Launcher& launcher, Reporter& reporter, RunCounters& counters) {
  for (std::size_t index = 0; index < tests.size() && !launcher.cancelled(); ++index) {
    if (auto started = reporter.test_started(tests[index].descriptor); !started) return started;
    launcher.launch(tests[index], index);
    if (auto released = reporter.release_held(); !released) return released;
    std::optional<FinishedTest> finished = launcher.finish_only();
    if (!finished) break;  // cancelled
    FinishedTest& result = *finished;
    const bool failed = result.outcome.is_failure();
    if (auto handled = handle_result(std::move(result), reporter, counters); !handled) {
      return handled;
    }
    if (failed && options.fail_fast) break;
  }
  return {};
}

IoResult run_in_parallel(const std::vector<TestCase>& tests, const RunOptions& options,
                         const RunLoopSettings& settings, Launcher& launcher, Reporter& reporter,
                         RunCounters& counters) {
  // Warning deadlines of started tests, in start order; `handled` marks finished tests.
  std::deque<std::pair<MonotonicClock::time_point, std::size_t>> deadlines;
  std::vector<bool> handled(tests.size(), false);
  std::size_t next = 0;
  std::size_t running = 0;
  while (next < tests.size() || running > 0) {
    while (running < settings.threads && next < tests.size() && !launcher.cancelled()) {
      deadlines.emplace_back(MonotonicClock::now() + settings.long_running_after, next);
      if (auto started = reporter.test_started(tests[next].descriptor); !started) return started;
      launcher.launch(tests[next], next);
      ++running;
      ++next;
    }
    if (running == 0) break;  // cancelled before another test started
    // Results already handed in are handled even after a cancellation; then the wait ends. What
    // the reports hold back reaches their outputs before a wait that may block.
    TestSlot* slot = nullptr;
    while (slot == nullptr) {
      if (!launcher.result_ready()) {
        if (auto released = reporter.release_held(); !released) return released;
      }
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
      if (slot == nullptr && launcher.cancelled()) break;
    }
    if (slot == nullptr) break;  // cancelled
    handled[Launcher::index_of(*slot)] = true;
    --running;
    FinishedTest result = launcher.finish(slot);
    const bool failed = result.outcome.is_failure();
    if (auto done = handle_result(std::move(result), reporter, counters); !done) {
      return done;
    }
    if (failed && options.fail_fast) break;
  }
  return {};
}

// The line of an output error that stops the run.
// Whether `error` is a console write that a cancellation cut short.
bool is_console_given_up(const IoError& error) {
  return error.os_code == ECANCELED && cancellation_signal() != 0;
}

std::string io_error_line(const IoError& error) {
  return "io error when listing tests: " + error.text();
}

Unexpected<std::string> io_error(const IoError& error) { return Unexpected{io_error_line(error)}; }

// The reports of a run, each with its own output, fed through one fan: the log file's lines
// first, then the report files, then the report on standard output, which alone may take a
// test's captured output. Never moves once made: the fan points into it.
struct RunReports {
  RunReports(std::optional<LogFile> log_file, std::vector<std::unique_ptr<FileReport>> report_files,
             Reporter& console)
      : log(std::move(log_file)), files(std::move(report_files)), fan(fed(console)) {}
  RunReports(const RunReports&) = delete;
  RunReports& operator=(const RunReports&) = delete;

  std::optional<LogFile> log;
  std::vector<std::unique_ptr<FileReport>> files;
  ReporterFan fan;

  bool writes_files() const { return log.has_value() || !files.empty(); }

 private:
  // The fan's reports in their order; `log` and `files` are in place by then.
  std::vector<Reporter*> fed(Reporter& console) {
    std::vector<Reporter*> reporters;
    if (log) reporters.push_back(&*log);
    for (const auto& file : files) reporters.push_back(file.get());
    reporters.push_back(&console);
    return reporters;
  }
};

// Creates the log file and the report files, in this order, and the fan over them and `console`;
// fails with the line that stops the run when a file cannot be had.
Result<std::unique_ptr<RunReports>, std::string> open_reports(const RunOptions& options,
                                                              const Environment& env,
                                                              Reporter& console) {
  // The log file keeps its bytes until the report files have passed their checks: a refused
  // start leaves every file as it was.
  std::optional<LogFile> log;
  if (options.log_file) {
    auto opened = LogFile::open_kept(*options.log_file);
    if (!opened) return io_error(opened.error());
    log.emplace(std::move(*opened));
  }
  auto files = create_report_files(report_file_settings(env),
                                   ReporterSettings{.show_output = options.show_output},
                                   {log ? &*log : nullptr, options.log_file.value_or("")});
  if (!files) {
    if (log) log->remove_if_created(*options.log_file);
    return Unexpected{std::move(files).error()};
  }
  if (log) {
    if (auto emptied = log->empty(); !emptied) return io_error(emptied.error());
  }
  return std::make_unique<RunReports>(std::move(log), std::move(*files), console);
}

// The run loop's settings and the runner executables' (time limit, output capture) from the
// options and the environment; an invalid setting raises a failure on the calling thread. The
// thread count serves the reporter (multi-threaded or not) and the run loop, and is worked out
// once for both: the environment is a snapshot, and working out the processors again would read
// the control group's quota files a second time for the same answer. The processors are counted
// only where the count changes what happens (`processors_matter`): a test runs its body, or the
// run writes the JSON stream, whose events come in another order on several threads.
RunLoopSettings run_loop_settings(const RunOptions& options, const Environment& env,
                                  bool processors_matter) {
  RunLoopSettings settings;
  settings.threads = processors_matter ? effective_thread_count(options, env)
                                       : given_thread_count(options, env).value_or(1);
  settings.capture = !options.no_capture;
  auto runners = runner_settings(env);
  if (!runners) raise_failure(runners.error().message, runner_location());
  const auto& time_limit = runners->time_limit;
  set_runner_time_limit(time_limit ? std::optional(time_limit->limit) : std::nullopt,
                        time_limit ? time_limit->origin : std::string());
  const auto runner_output = capture_runner_output_setting(env);
  if (!runner_output) raise_failure(runner_output.error().message, runner_location());
  // Runner output joins the tests' captured output only while the tests' output is captured.
  set_runner_output_capture(*runner_output && settings.capture);
  if (auto& devices = runners->devices) {
    const auto& wait = devices->wait;
    auto pool = set_device_pool(std::move(devices->devices), devices->lock_dir,
                                wait ? std::optional(wait->limit) : std::nullopt,
                                wait ? wait->origin : std::string());
    if (!pool) raise_failure(pool.error().message, runner_location());
  }
  return settings;
}

bool runs_any_body(const std::vector<TestCase>& tests, const RunOptions& options) {
  return std::any_of(tests.begin(), tests.end(),
                     [&](const TestCase& test) { return runs_body(test, options); });
}

// Whether the run writes the JSON event stream, on standard output or to a file.
bool writes_json(const RunOptions& options, const Environment& env) {
  return options.format == ReportFormat::Json || report_file_settings(env).json.has_value();
}

}  // namespace

std::optional<std::size_t> given_thread_count(const RunOptions& options, const Environment& env) {
  if (options.test_threads) return static_cast<std::size_t>(*options.test_threads);
  const auto setting = thread_count_setting(env);
  if (!setting) raise_failure(setting.error().message, runner_location());
  return *setting;
}

std::size_t effective_thread_count(const RunOptions& options, const Environment& env) {
  if (const auto given = given_thread_count(options, env)) return *given;
  auto available = affinity_processor_count();
  if (!available) available = online_processor_count();
  if (!available) return 1;
  const auto limit = cgroup_processor_quota();
  return limit ? std::min(*available, *limit) : *available;
}

IoResult run_tests(const std::vector<TestCase>& tests, const RunOptions& options,
                   const RunLoopSettings& settings, Reporter& reporter, RunCounters& counters) {
  Launcher launcher(options, settings, tests.size());
  IoResult ran = settings.threads <= 1
                     ? run_one_at_a_time(tests, options, launcher, reporter, counters)
                     : run_in_parallel(tests, options, settings, launcher, reporter, counters);
  // An output error during a cancellation (a console write cut short, or a reader that went
  // with the job, as `tee` does): the tests still running are reported cancelled all the same.
  const bool given_up = !ran && is_console_given_up(ran.error());
  if (!launcher.cancelled() && !given_up) {
    if (ran) return ran;
    // An output error ended the run: the reports that still work (the log file, the report
    // files) get the tests still running, failed with the error, before their summary.
    counters.cancelled = true;
    const std::string error = io_error_line(ran.error());
    for (FinishedTest& ended : launcher.end_running(error)) {
      (void)handle_result(std::move(ended), reporter, counters);
    }
    return ran;
  }
  counters.cancelled = true;
  // Cancelled: the tests still running fail, saying what they were doing; the tests never
  // started are not reported. The first output error is still the run's.
  IoResult first = given_up ? IoResult{} : std::move(ran);
  for (FinishedTest& cancelled_test : launcher.cancel_running(cancellation_signal())) {
    if (auto handled = handle_result(std::move(cancelled_test), reporter, counters);
        !handled && first) {
      first = std::move(handled);
    }
  }
  return first;
}

Result<bool, std::string> execute_tests(const RunOptions& options, TestRegistry registry,
                                        ReportOutput& out, const Environment& env) {
  std::vector<TestCase> tests = select_tests(registry, options);
  install_cancellation_handlers();

  // What only running tests need (the processors counted, the cancellation's watcher) is set up
  // only when a test will run its body.
  const bool bodies = runs_any_body(tests, options);
  RunLoopSettings settings = run_loop_settings(options, env, bodies || writes_json(options, env));
  // This thread writes the report, also of a cancelled run.
  mark_report_thread();
  const ReporterSettings reporter_settings{.colour = out.colour(),
                                           .multi_threaded = settings.threads > 1,
                                           .bench_name_width = 0,
                                           .time_report = options.time_report,
                                           .show_output = options.show_output};
  const std::unique_ptr<Reporter> console = make_reporter(options.format, out, reporter_settings);

  // A test engine's marker files; the premature-exit file goes when this function returns.
  auto engine_files = EngineFiles::start(env);
  if (!engine_files) return Unexpected{std::move(engine_files).error()};

  // Opening a file may wait (a FIFO waits for its reader): until every output is open, a
  // cancellation ends the process at once, as outside a run.
  auto reports = open_reports(options, env, *console);
  if (!reports) return Unexpected{std::move(reports).error()};
  Reporter& reporter = (*reports)->fan;
  // From here on a cancellation finishes the reports before the process ends: what runs or is
  // written to a file is never cut short. A run that only reports on the console that its tests
  // are ignored ends at once, as a listing does.
  if (bodies || (*reports)->writes_files()) start_cancellation_watch();

  const auto start = MonotonicClock::now();
  RunCounters counters;
  counters.show_output = options.show_output;
  counters.filtered_out = registry.size() - tests.size();
  counters.total = tests.size();
  const std::optional<std::uint64_t> seed = fix_shuffle_seed(options);
  // An output error ends the run; the reports that still work end as whole documents.
  const auto ended_by = [&](const IoError& error) -> Result<bool, std::string> {
    counters.cancelled = true;
    counters.suite_time = MonotonicClock::now() - start;
    (void)reporter.run_finished(counters);
    if (is_console_given_up(error)) return false;  // the process ends by the signal
    return io_error(error);
  };
  if (auto started = reporter.run_started(tests.size(), seed); !started) {
    return ended_by(started.error());
  }

  settings.stack_size = min_stack_setting(env);
  if (seed) shuffle_order(*seed, tests);
  if (auto ran = run_tests(tests, options, settings, reporter, counters); !ran) {
    return ended_by(ran.error());
  }
  counters.suite_time = MonotonicClock::now() - start;
  auto finished = reporter.run_finished(counters);
  if (!finished && is_console_given_up(finished.error())) return false;
  if (!finished) return io_error(finished.error());
  return *finished;
}

}  // namespace test_runner
