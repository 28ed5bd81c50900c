// OutputSink: where report bytes go. The run writes to descriptor 1 through an FdSink; tests use
// StringSink (collects bytes) and FailingSink (fails after a number of bytes). One thread at a
// time (the run loop's).
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "test_runner/io_error.h"

namespace test_runner {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Writes all of `bytes` in one request where the platform allows it; fails with the first error.
  virtual IoResult write(std::string_view bytes) = 0;
};

class StringSink final : public OutputSink {
 public:
  IoResult write(std::string_view bytes) override {
    text += bytes;
    ++writes;
    return {};
  }
  std::string text;
  std::size_t writes = 0;
};

// Accepts `capacity` bytes, then fails every write with `code` (EPIPE by default), as a closed
// pipe would; a write that crosses the limit stores the part that fits.
class FailingSink final : public OutputSink {
 public:
  explicit FailingSink(std::size_t capacity, int code = EPIPE) : capacity_(capacity), code_(code) {}
  IoResult write(std::string_view bytes) override {
    const std::size_t room = capacity_ - text.size();
    if (bytes.size() > room) {
      text += bytes.substr(0, room);
      return Unexpected{IoError::from_os(OsError{code_})};
    }
    text += bytes;
    return {};
  }
  std::string text;

 private:
  std::size_t capacity_;
  int code_;
};

}  // namespace test_runner
