#include "test_runner/backtrace/backtrace.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <execinfo.h>

namespace test_runner {

namespace {

constexpr int kMaxFrames = 256;

// The frames' addresses as the C library prints them: "[0x408ef8]" in a static executable,
// "module(symbol+offset) [address]" for a shared object.
std::vector<std::string> address_texts(void* const* frames, int count) {
  std::vector<std::string> texts(static_cast<std::size_t>(count));
  char** symbols = ::backtrace_symbols(frames, count);
  for (int i = 0; i < count; ++i) {
    if (symbols != nullptr) {
      texts[static_cast<std::size_t>(i)] = symbols[i];
    } else {
      char text[2 + 2 * sizeof(void*) + 3];
      std::snprintf(text, sizeof text, "[%p]", frames[i]);
      texts[static_cast<std::size_t>(i)] = text;
    }
  }
  std::free(symbols);  // NOLINT(cppcoreguidelines-no-malloc): backtrace_symbols uses malloc
  return texts;
}

}  // namespace

std::size_t stack_depth() {
  void* frames[kMaxFrames];
  return static_cast<std::size_t>(::backtrace(frames, kMaxFrames));
}

std::string format_backtrace(std::size_t keep_below_depth) {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  // Frame 0 is this function, frame 1 the failure report; the report starts at the raiser.
  constexpr int kSkipped = 2;
  // The depth was taken by stack_depth called from mark_body_start, called by the body's caller:
  // of its frames, all but those two are still below the body.
  constexpr int kMarkFrames = 2;
  int end = count;
  if (keep_below_depth != 0 && static_cast<std::size_t>(count) > keep_below_depth) {
    end = count - static_cast<int>(keep_below_depth) + kMarkFrames;
  }
  if (end <= kSkipped) return backtrace_text({});
  void* const* kept = frames + kSkipped;
  const int kept_count = end - kSkipped;
  // Each frame holds a return address, which may already belong to the next line or even the
  // next function (after a call that never returns): the call itself is one byte before.
  std::vector<std::uintptr_t> calls;
  calls.reserve(static_cast<std::size_t>(kept_count));
  for (int i = 0; i < kept_count; ++i)
    calls.push_back(reinterpret_cast<std::uintptr_t>(kept[i]) - 1);
  std::vector<std::vector<SourceFrame>> sources = symbolize(calls);
  const std::vector<std::string> addresses = address_texts(kept, kept_count);
  std::vector<BacktraceFrame> described(static_cast<std::size_t>(kept_count));
  for (std::size_t i = 0; i < described.size(); ++i) {
    if (i < sources.size()) described[i].source = std::move(sources[i]);
    described[i].address = addresses[i];
  }
  return backtrace_text(described);
}

std::string backtrace_text(std::span<const BacktraceFrame> frames) {
  std::string text = "stack backtrace:\n";
  std::size_t number = 0;
  auto start_frame = [&](std::string_view name) {
    text += "  ";
    text += std::to_string(number++);
    text += ": ";
    text += name;
    text += '\n';
  };
  for (const BacktraceFrame& frame : frames) {
    if (frame.source.empty()) start_frame(frame.address);
    for (const SourceFrame& source : frame.source) {
      start_frame(source.function.empty() ? std::string_view(frame.address) : source.function);
      if (source.file.empty()) continue;
      text += "        at ";
      text += source.file;
      if (source.line != 0) {
        text += ':';
        text += std::to_string(source.line);
      }
      text += '\n';
    }
  }
  return text;
}

}  // namespace test_runner
