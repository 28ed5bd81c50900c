// Output sinks for tests: StringSink keeps every byte and counts the writes, FailingSink fails
// after a number of bytes as a closed pipe would, PieceSink keeps every byte and the size of the
// largest single write, so that a test can check that a large output arrives in bounded pieces.
// One thread at a time, like any sink.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "test_runner/output_sink.h"

namespace testing_support {

class StringSink final : public test_runner::OutputSink {
 public:
  test_runner::IoResult write(std::string_view bytes) override {
    text += bytes;
    ++writes;
    return {};
  }
  std::string text;
  std::size_t writes = 0;
};

// Accepts `capacity` bytes, then fails every write with `code` (EPIPE by default), as a closed
// pipe would; a write that crosses the limit stores the part that fits.
class FailingSink final : public test_runner::OutputSink {
 public:
  explicit FailingSink(std::size_t capacity, int code = EPIPE) : capacity_(capacity), code_(code) {}
  test_runner::IoResult write(std::string_view bytes) override {
    const std::size_t room = capacity_ - text.size();
    if (bytes.size() > room) {
      text += bytes.substr(0, room);
      return test_runner::Unexpected{test_runner::IoError::from_os(test_runner::OsError{code_})};
    }
    text += bytes;
    return {};
  }
  std::string text;

 private:
  std::size_t capacity_;
  int code_;
};

// Keeps every byte and the size of the largest write.
class PieceSink final : public test_runner::OutputSink {
 public:
  test_runner::IoResult write(std::string_view bytes) override {
    largest = std::max(largest, bytes.size());
    text += bytes;
    return {};
  }
  std::string text;
  std::size_t largest = 0;  // the size of the largest write so far
};

}  // namespace testing_support
