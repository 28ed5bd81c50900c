#include "test_runner/capture/capture.h"

#include <cstdlib>
#include <exception>
#include <ios>
#include <new>
#include <ostream>
#include <streambuf>

#include "test_runner/capture/failure.h"
#include "test_runner/platform/fd_output.h"
#include "test_runner/platform/threads.h"

// The standard stream objects, declared as the library declares them. <iostream> is not
// included: with it, every process would build the eight standard streams and their locale
// before main (a third of the start-up's instructions), even for a listing or a run whose tests
// are all ignored. They are built when the first test is about to run (route_standard_streams).
namespace std {  // NOLINT(cert-dcl58-cpp): redeclarations of the library's own objects
extern ostream cout;
extern ostream cerr;
extern ostream clog;
}  // namespace std

namespace test_runner {

namespace {

using Target = std::shared_ptr<CaptureBuffer>;

// The calling thread's capture target, in storage that needs no destructor: a thread that never
// has a target, or clears it before it ends (as a test thread does), registers nothing to run at
// its exit. A thread that inherits a target releases it through its TargetRelease.
struct TargetStorage {
  alignas(Target) unsigned char bytes[sizeof(Target)];
  bool constructed;
};
thread_local TargetStorage t_target_storage;

Target& target() {
  if (!t_target_storage.constructed) {
    new (t_target_storage.bytes) Target();
    t_target_storage.constructed = true;
  }
  return *std::launder(reinterpret_cast<Target*>(t_target_storage.bytes));
}

// Releases the inherited target when its thread ends.
struct TargetRelease {
  bool armed = false;
  ~TargetRelease() {
    if (armed) target().reset();
  }
};
thread_local TargetRelease t_target_release;

void print(int fd, std::string_view bytes) {
  if (const Target& captured = target(); captured != nullptr) {
    captured->append(bytes);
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
  if (target() == nullptr) return nullptr;
  return new Target(target());
}

void adopt_target(void* state, bool started) {
  auto* inherited = static_cast<Target*>(state);
  if (started) {
    target() = std::move(*inherited);
    t_target_release.armed = true;
  }
  delete inherited;
}

std::terminate_handler g_library_terminate = nullptr;

// The C++ library's own handler, which names what ended the process on standard error, then
// aborts.
[[noreturn]] void library_terminate() {
  if (g_library_terminate != nullptr) g_library_terminate();
  std::abort();
}

// Runs when a failure cannot be caught: the failing thread's captured output goes to standard
// output, then its failure report to standard error, and the process aborts. The output lock is
// never released, so no other thread writes after this point. Called with no exception at all
// (a joinable std::thread destroyed), it leaves the report to the C++ library's handler, as
// without capture.
[[noreturn]] void uncatchable_failure_guard() {
  output_lock().lock();
  const std::exception_ptr failure = std::current_exception();
  std::string report;
  std::size_t captured_length = std::string::npos;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const TestFailure& test_failure) {
      report = test_failure.report();
      captured_length = test_failure.capture_offset();
    } catch (const std::exception& error) {
      report = "\nthread '" + std::string(thread_report_name()) +
               "' ended by an uncaught exception: " + error.what() + "\n";
    } catch (...) {
      report =
          "\nthread '" + std::string(thread_report_name()) + "' ended by an uncaught exception\n";
    }
  }
  if (const Target& captured = target(); captured != nullptr) {
    (void)write_all(1, captured->prefix(captured_length));
  }
  if (!failure) library_terminate();
  (void)write_all(2, report);
  std::abort();
}

// Runs when a failure cannot be caught while capture is off: the failure's report is already on
// standard error, and the process aborts with nothing after it. Any other exception goes to the
// C++ library's handler, which names it.
[[noreturn]] void uncatchable_failure_without_capture() {
  if (const std::exception_ptr failure = std::current_exception()) {
    try {
      std::rethrow_exception(failure);
    } catch (const TestFailure&) {
      std::abort();
    } catch (...) {
    }
  }
  library_terminate();
}

// Installs `handler` as the terminate handler, keeping the C++ library's own for the cases it
// reports.
void set_terminate_keeping_library(std::terminate_handler handler) {
  const std::terminate_handler previous = std::set_terminate(handler);
  if (g_library_terminate == nullptr && previous != uncatchable_failure_guard &&
      previous != uncatchable_failure_without_capture) {
    g_library_terminate = previous;
  }
}

// A fork copies only the forking thread. Any other thread may hold the output lock or a capture
// buffer's lock at that moment, and nobody would ever release it in the child. The output lock
// is taken around the fork, so that the child gets it free. The child never locks a capture
// buffer: its thread forgets its target there (the buffer is the parent's, and its copy may be
// locked), so the child's printing and failure reports go straight to descriptors 1 and 2.
void take_output_lock_for_fork() { output_lock().lock(); }

void release_output_lock_after_fork() { output_lock().unlock(); }

void forget_capture_in_fork_child() {
  output_lock().unlock();
  if (t_target_storage.constructed) new (t_target_storage.bytes) Target();  // never released
}

}  // namespace

std::mutex& output_lock() {
  static std::mutex* const lock = new std::mutex;  // never destroyed: used until the very end
  return *lock;
}

const std::shared_ptr<CaptureBuffer>& capture_target() { return target(); }

void set_capture_target(std::shared_ptr<CaptureBuffer> buffer) { target() = std::move(buffer); }

void print_stdout(std::string_view bytes) { print(1, bytes); }
void print_stderr(std::string_view bytes) { print(2, bytes); }

void route_standard_streams() {
  static const bool routed = [] {
    // Builds the standard streams unless a unit that includes <iostream> already has. Never
    // destroyed, nor are the buffers: the streams may be used by threads that outlive main.
    static const auto* const streams = new std::ios_base::Init;
    static auto* const out = new RoutingStreambuf(1);
    static auto* const err = new RoutingStreambuf(2);
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
    std::clog.rdbuf(err);
    on_fork(take_output_lock_for_fork, release_output_lock_after_fork,
            forget_capture_in_fork_child);
    return streams != nullptr;
  }();
  (void)routed;
}

void install_uncatchable_failure_abort() {
  set_terminate_keeping_library(uncatchable_failure_without_capture);
}

void install_capture_hooks() {
  set_thread_inheritance(ThreadInheritance{take_target, adopt_target});
  set_terminate_keeping_library(uncatchable_failure_guard);
}

}  // namespace test_runner
