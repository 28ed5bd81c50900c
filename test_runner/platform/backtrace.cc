#include "test_runner/platform/backtrace.h"

#include <execinfo.h>

#include <cstdlib>

namespace test_runner {

namespace {
constexpr int kMaxFrames = 256;
}

std::size_t stack_depth() {
  void* frames[kMaxFrames];
  return static_cast<std::size_t>(::backtrace(frames, kMaxFrames));
}

std::string format_backtrace(std::size_t keep_below_depth) {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  // Frame 0 is this function, frame 1 the failure report; the report starts at the raiser.
  constexpr int kSkipped = 2;
  int end = count;
  if (keep_below_depth != 0 && static_cast<std::size_t>(count) > keep_below_depth) {
    end = count - static_cast<int>(keep_below_depth) + 1;
  }
  std::string text = "stack backtrace:\n";
  char** symbols = ::backtrace_symbols(frames, count);
  for (int i = kSkipped; i < end; ++i) {
    text += "  ";
    text += std::to_string(i - kSkipped);
    text += ": ";
    text += symbols != nullptr ? symbols[i] : "?";
    text += '\n';
  }
  std::free(symbols);  // NOLINT: backtrace_symbols allocates with malloc
  return text;
}

}  // namespace test_runner
