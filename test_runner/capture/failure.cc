#include "test_runner/capture/failure.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "test_runner/capture/capture.h"
#include "test_runner/platform/backtrace.h"
#include "test_runner/platform/fd_output.h"
#include "test_runner/platform/threads.h"

namespace test_runner {

namespace {

enum class BacktraceMode { Off, Short, Full };

thread_local std::string_view t_name;  // data() is null until a name is set
thread_local std::size_t t_body_depth = 0;
std::atomic<bool> g_first_report{true};

// The backtrace setting, read once per process.
BacktraceMode backtrace_mode() {
  static const BacktraceMode mode = [] {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, under the static's initialisation guard
    const char* value = std::getenv("NAVO_BACKTRACE");
    if (value == nullptr || std::string_view(value) == "0") return BacktraceMode::Off;
    return std::string_view(value) == "full" ? BacktraceMode::Full : BacktraceMode::Short;
  }();
  return mode;
}

}  // namespace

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
