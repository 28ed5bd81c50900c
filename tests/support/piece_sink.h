// PieceSink: an output sink for tests that keeps every byte written to it and the size of the
// largest single write, so that a test can check that a large output arrives in bounded pieces.
// One thread at a time, like any sink.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "test_runner/output_sink.h"

namespace testing_support {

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
