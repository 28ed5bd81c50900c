// OutputSink: where report bytes go. The run writes to descriptor 1 through an FdSink; tests have
// sinks of their own (tests/support/sinks.h). One thread at a time (the run loop's).
#pragma once

#include <string_view>

#include "test_runner/io_error.h"

namespace test_runner {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Writes all of `bytes` in one request where the platform allows it; fails with the first error.
  virtual IoResult write(std::string_view bytes) = 0;
};

}  // namespace test_runner
