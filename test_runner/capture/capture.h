// Output capture. A CaptureBuffer collects what one running test prints: through std::cout,
// std::cerr, std::clog (where the suite links their routing, see register_stream_routing) and
// the print helpers below, from the test's thread and from every thread
// it starts, plus the failure reports raised there. Output written straight to descriptors 1 and
// 2 (a child process's) is never captured.
//
// Every thread has at most one capture target. The run loop sets a test thread's target for the
// time its body runs; while the capture hooks are installed, a new thread starts with the target
// of the thread that creates it. The buffer is shared by those threads under its own lock.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "test_runner/text/byte_buffer.h"

namespace test_runner {

class CaptureBuffer {
 public:
  // Appends `bytes`; returns the offset at which they start. Once the content has been taken,
  // appends are dropped: nobody would ever read them, and a thread a test left behind could
  // otherwise fill memory with them for the rest of the run.
  std::size_t append(std::string_view bytes) {
    const std::lock_guard lock(mutex_);
    const std::size_t offset = bytes_.size();
    if (!taken_) bytes_ += bytes;
    return offset;
  }
  std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return bytes_.size();
  }
  // Moves the content out; later appends are dropped.
  ByteBuffer take() {
    const std::lock_guard lock(mutex_);
    taken_ = true;
    return std::exchange(bytes_, {});
  }
  // The first `length` bytes of the content.
  std::string prefix(std::size_t length) const {
    const std::lock_guard lock(mutex_);
    return std::string(bytes_.view().substr(0, length));
  }

 private:
  mutable std::mutex mutex_;
  ByteBuffer bytes_;
  bool taken_ = false;
};

// The calling thread's capture target (may be null).
const std::shared_ptr<CaptureBuffer>& capture_target();
// Sets (or with null clears) the calling thread's capture target.
void set_capture_target(std::shared_ptr<CaptureBuffer> target);

// Sets what routes std::cout, std::cerr and std::clog through the print helpers. The streams'
// routing (test_runner/capture/stream_routing.cc, the object library navo_stream_routing)
// registers itself before main in the suites that link it: those whose tests print through the
// streams. Without it the streams are neither routed nor, unless the suite names them, built.
void register_stream_routing(void (*route)());

// Prepares the process for test bodies; the run loop calls it before the first body runs.
// Routes the standard streams (when the routing is linked) through the print helpers, and makes
// printing safe
// across fork(): the output lock is held around every fork, and in the child the forking thread
// has no capture target any more, so that whatever the child prints or reports goes straight to
// descriptors 1 and 2 and no lock another thread held at the fork is ever taken there. With
// `capture`, every thread created from then on starts with the capture target of the thread
// that creates it (std::thread included). Each part is done once; later calls do nothing.
void switch_on_capture(bool capture);

// Writes `bytes` to the calling thread's capture target, or else to descriptor 1 (stdout) or 2.
void print_stdout(std::string_view bytes);
void print_stderr(std::string_view bytes);

// The process-wide lock held while a failure report or routed output is written.
std::mutex& output_lock();

}  // namespace test_runner
