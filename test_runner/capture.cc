#include "test_runner/capture.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <streambuf>

#include "test_runner/failure.h"
#include "test_runner/platform/fd_output.h"
#include "test_runner/platform/threads.h"

namespace test_runner {

namespace {

thread_local std::shared_ptr<CaptureBuffer> t_target;

void print(int fd, std::string_view bytes) {
  if (t_target != nullptr) {
    t_target->append(bytes);
    return;
  }
  const std::lock_guard lock(output_lock());
  (void)write_all(fd, bytes);  // like the C++ streams, printing never fails the printer
}

// An unbuffered stream buffer over the print helpers: every insertion into std::cout, std::cerr
// or std::clog lands in the inserting thread's capture target, or else on its descriptor.
class RoutingStreambuf final : public std::streambuf {
 public:
  explicit RoutingStreambuf(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    print(fd_, std::string_view(&byte, 1));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    print(fd_, std::string_view(s, static_cast<std::size_t>(n)));
    return n;
  }

 private:
  int fd_;
};

void* take_target() {
  if (t_target == nullptr) return nullptr;
  return new std::shared_ptr<CaptureBuffer>(t_target);
}

void adopt_target(void* state, bool started) {
  auto* target = static_cast<std::shared_ptr<CaptureBuffer>*>(state);
  if (started) t_target = std::move(*target);
  delete target;
}

// Runs when a failure cannot be caught: the failing thread's captured output goes to standard
// output, then its failure report to standard error, and the process aborts. The output lock is
// never released, so no other thread writes after this point.
[[noreturn]] void uncatchable_failure_guard() {
  output_lock().lock();
  std::string report;
  std::size_t captured_length = std::string::npos;
  if (const std::exception_ptr failure = std::current_exception()) {
    try {
      std::rethrow_exception(failure);
    } catch (const TestFailure& test_failure) {
      report = test_failure.report();
      captured_length = test_failure.capture_offset();
    } catch (const std::exception& error) {
      report = "\nthread '" + std::string(thread_report_name()) +
               "' ended by an uncaught exception: " + error.what() + "\n";
    } catch (...) {
      report = "\nthread '" + std::string(thread_report_name()) +
               "' ended by an uncaught exception\n";
    }
  }
  if (t_target != nullptr) {
    (void)write_all(1, t_target->prefix(captured_length));
  }
  (void)write_all(2, report);
  std::abort();
}

}  // namespace

std::mutex& output_lock() {
  static std::mutex* const lock = new std::mutex;  // never destroyed: used until the very end
  return *lock;
}

const std::shared_ptr<CaptureBuffer>& capture_target() { return t_target; }

void set_capture_target(std::shared_ptr<CaptureBuffer> target) { t_target = std::move(target); }

void print_stdout(std::string_view bytes) { print(1, bytes); }
void print_stderr(std::string_view bytes) { print(2, bytes); }

void route_standard_streams() {
  // Never destroyed: the streams may be used by threads that outlive main.
  static auto* const out = new RoutingStreambuf(1);
  static auto* const err = new RoutingStreambuf(2);
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);
  std::clog.rdbuf(err);
}

void install_capture_hooks() {
  set_thread_inheritance(ThreadInheritance{take_target, adopt_target});
  std::set_terminate(uncatchable_failure_guard);
}

}  // namespace test_runner
