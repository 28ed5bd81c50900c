// Stack backtraces for failure reports. Any thread.
#pragma once

#include <cstddef>
#include <string>

namespace test_runner {

// The number of frames on the calling thread's stack (an anchor for short backtraces).
std::size_t stack_depth();

// "stack backtrace:\n" and one line per frame, "  {n}: {symbol}\n", starting at the caller of
// the caller of this function. With `keep_below_depth` non-zero, the frames that were already on
// the stack at that depth (the runner's own, below the test body) are left out.
std::string format_backtrace(std::size_t keep_below_depth);

}  // namespace test_runner
