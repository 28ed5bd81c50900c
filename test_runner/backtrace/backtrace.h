// Stack backtraces for failure reports: each frame's function and source line, read from the
// executable's own debug information (see symbolizer.h), or its address when that says nothing.
// Any thread; nothing is read until the first backtrace is formatted. Holds no state of its own
// (a forked child formats its backtraces as the parent does; see symbolizer.h).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "test_runner/backtrace/symbolizer.h"

namespace test_runner {

// The number of frames on the calling thread's stack (an anchor for short backtraces).
std::size_t stack_depth();

// The backtrace of the calling thread as backtrace_text prints it, starting at the caller of
// the caller of this function. With `keep_below_depth` non-zero (a stack_depth() taken by the
// function that the body's caller calls just before the body), the frames that were already on
// the stack then (the runner's own, below the test body) are left out: the backtrace ends with
// the body. Never fails: an executable without debug information gives the frames' addresses.
std::string format_backtrace(std::size_t keep_below_depth);

// What is known of one return address on the stack.
struct BacktraceFrame {
  std::vector<SourceFrame> source;  // innermost inlined call first; empty when nothing is known
  std::string address;              // the address as text, such as "[0x408ef8]"
};

// "stack backtrace:\n", then each function activation numbered from 0, an inlined call as a
// frame of its own: "  {n}: {function}\n" and, when its source line is known,
// "        at {file}:{line}\n". A frame whose function is unknown shows its address
// instead.
std::string backtrace_text(std::span<const BacktraceFrame> frames);

}  // namespace test_runner
