#include "test_runner/capture/failure.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "test_runner/backtrace/backtrace.h"
#include "test_runner/capture/capture.h"
#include "test_runner/platform/fd_output.h"
#include "test_runner/platform/threads.h"

namespace test_runner {

namespace {

std::atomic<BacktraceMode> g_backtrace_mode{BacktraceMode::Off};

thread_local std::string_view t_name;  // data() is null until a name is set
thread_local std::size_t t_body_depth = 0;
std::atomic<bool> g_first_report{true};

BacktraceMode backtrace_mode() { return g_backtrace_mode.load(std::memory_order_relaxed); }

std::terminate_handler g_library_terminate = nullptr;

// The C++ library's own handler, which names what ended the process on standard error, then
// aborts.
[[noreturn]] void library_terminate() {
  if (g_library_terminate != nullptr) g_library_terminate();
  std::abort();
}

// The report of an exception that ends a thread, and how much of the thread's captured output
// comes before it (all of it, but for a failure, whose report is already in the capture).
struct UncaughtReport {
  std::string text;
  std::size_t captured_length = std::string::npos;
};

UncaughtReport uncaught_report(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const TestFailure& test_failure) {
    return {test_failure.report(), test_failure.capture_offset()};
  } catch (const std::exception& error) {
    return {"\nthread '" + std::string(thread_report_name()) +
            "' ended by an uncaught exception: " + error.what() + "\n"};
  } catch (...) {
    return {"\nthread '" + std::string(thread_report_name()) +
            "' ended by an uncaught exception\n"};
  }
}

bool is_test_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const TestFailure&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Runs when a failure cannot be caught (std::terminate). On a thread without a capture target
// a failure's report is already on standard error, and the process aborts with nothing after
// it; anything else goes to the C++ library's handler, which names it. On a thread with one,
// the captured output goes to standard output first, then the report to standard error (the
// library's diagnostic when there is no exception at all, e.g. a joinable std::thread
// destroyed), and the process aborts. The output lock is never released, so no other thread
// writes after this point.
[[noreturn]] void uncatchable_failure_guard() {
  const std::exception_ptr failure = std::current_exception();
  const std::shared_ptr<CaptureBuffer>& captured = capture_target();
  if (captured == nullptr) {
    if (failure && is_test_failure(failure)) std::abort();
    library_terminate();
  }
  output_lock().lock();
  const UncaughtReport report = failure ? uncaught_report(failure) : UncaughtReport{};
  (void)write_all(1, captured->prefix(report.captured_length));
  if (!failure) library_terminate();
  (void)write_all(2, report.text);
  std::abort();
}

}  // namespace

void install_uncatchable_failure_guard() {
  static const bool installed = [] {
    g_library_terminate = std::set_terminate(uncatchable_failure_guard);
    return true;
  }();
  (void)installed;
}

void set_backtrace_mode(BacktraceMode mode) {
  g_backtrace_mode.store(mode, std::memory_order_relaxed);
}

SourceLocation runner_location(const char* file, std::uint32_t line) {
  // The compiler names the file as the build gave it (an absolute path); reports name it from
  // the source tree's root.
  constexpr std::string_view kRoot = "test_runner/";
  std::string_view path = file;
  const std::size_t root = path.rfind(kRoot);
  if (root != std::string_view::npos) path.remove_prefix(root);
  return SourceLocation{path, line, 1};
}

void set_thread_report_name(std::string_view name) { t_name = name; }

void mark_body_start() {
  // Only a short backtrace needs the depth; walking the stack for every test costs more than the
  // rest of running it.
  if (backtrace_mode() == BacktraceMode::Short) t_body_depth = stack_depth();
}

std::size_t body_stack_depth() { return t_body_depth; }

std::string_view thread_report_name() { return t_name.data() != nullptr ? t_name : "<unnamed>"; }

std::string failure_report_head(std::string_view thread_name, std::int64_t tid,
                                SourceLocation where, std::string_view message) {
  std::string head;
  head.reserve(64 + thread_name.size() + where.file.size() + message.size());
  head += "\nthread '";
  head += thread_name;
  head += "' (";
  head += std::to_string(tid);
  head += ") panicked at ";
  head += where.file;
  head += ':';
  head += std::to_string(where.line);
  head += ':';
  head += std::to_string(where.column);
  head += ":\n";
  head += message;
  head += '\n';
  return head;
}

void raise_failure(std::string message, SourceLocation where) {
  std::string report =
      failure_report_head(thread_report_name(), current_thread_id(), where, message);
  const BacktraceMode mode = backtrace_mode();
  // A failure raised while the thread is already unwinding from one always gets the full trace.
  if (mode == BacktraceMode::Full || std::uncaught_exceptions() > 0) {
    report += format_backtrace(0);
  } else if (mode == BacktraceMode::Short) {
    report += format_backtrace(body_stack_depth());
  } else if (g_first_report.exchange(false)) {
    report += kBacktraceNote;
  }
  std::size_t offset = 0;
  {
    const std::lock_guard lock(output_lock());
    const std::shared_ptr<CaptureBuffer>& target = capture_target();
    if (target != nullptr) {
      offset = target->append(report);
    } else {
      (void)write_all(2, report);  // nowhere left to report a failed write of a report
    }
  }
  throw TestFailure(std::move(message), where, std::move(report), offset);
}

}  // namespace test_runner
