/*
 * Checks address lookup and backtrace text against the test binary itself. A small call chain
 * supplies the known answers: outer_caller calls inlined_caller, which is forced into it and calls
 * report_here, which formats the stack; the constants beside the functions hold the lines of those
 * calls. Some tests ask symbolize directly, others read the text that comes back up the chain, on
 * one thread, on several at once and on a small stack. The last test formats hand-written frames,
 * so it depends on no debug information, while the checks of files and lines need it in the
 * executable.
 */
#include "test_runner/backtrace/symbolizer.h"

#include <pthread.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_runner/backtrace/backtrace.h"

namespace test_runner {
namespace {

TEST(SourceRelative, StripsTheRootOnlyFromPathsInsideIt) {
  struct Row {
    std::string_view path, root, want;
  };
  // A path equal to the root, with or without a final slash, has nothing left to name once
  // stripped, so it is expected back whole rather than empty. An empty root contains no path.
  const Row rows[] = {
      {"/src/navo/hardware_suite/hardware_cases.cc", "/src/navo",
       "hardware_suite/hardware_cases.cc"},
      {"/src/navo/hardware_suite/hardware_cases.cc", "/src/navo/",
       "hardware_suite/hardware_cases.cc"},
      {"/src/navo-old/main.cc", "/src/navo", "/src/navo-old/main.cc"},  // a sibling, not inside
      {"/usr/include/c++/12/bits/basic_string.h", "/src/navo",
       "/usr/include/c++/12/bits/basic_string.h"},
      {"/src/navo", "/src/navo", "/src/navo"},
      {"/src/navo/", "/src/navo", "/src/navo/"},
      {"main.cc", "/src/navo", "main.cc"},
      {"/src/navo/main.cc", "", "/src/navo/main.cc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " in " + std::string(row.root));
    EXPECT_EQ(source_relative(row.path, row.root), row.want);
  }
}

// Functions whose code the tests look up. Each does something after its call, so that the call
// is not turned into a jump and its caller stays on the stack.
[[gnu::noinline]] std::string report_here() {
  std::string text = format_backtrace(0);
  asm volatile("" ::: "memory");
  return text;
}

constexpr unsigned kInlinedCallLine = __LINE__ + 2;
[[gnu::always_inline]] inline std::string inlined_caller() {
  std::string text = report_here();
  asm volatile("" ::: "memory");
  return text;
}

constexpr unsigned kOuterCallLine = __LINE__ + 2;
[[gnu::noinline]] std::string outer_caller() {
  std::string text = inlined_caller();
  asm volatile("" ::: "memory");
  return text;
}

constexpr std::string_view kThisFile = "test_runner/backtrace/symbolizer_test.cc";

std::string at(unsigned line) {
  return "        at " + std::string(kThisFile) + ":" + std::to_string(line);
}

TEST(Symbolize, NamesTheFunctionAndSourceLineOfAnAddress) {
  // A function's entry address already lies inside its first instruction, so it needs no minus one
  // as a return address does.
  const auto pc = reinterpret_cast<std::uintptr_t>(&outer_caller);
  const std::vector<std::vector<SourceFrame>> frames = symbolize(std::vector{pc});
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_FALSE(frames[0].empty());
  // Frames come innermost first, so back() is the function that holds the code even if something
  // is inlined at its entry. Only the start of the name is compared, because the parameter list
  // follows it.
  EXPECT_TRUE(
      frames[0].back().function.starts_with("test_runner::(anonymous namespace)::outer_caller"))
      << frames[0].back().function;
  EXPECT_EQ(frames[0].back().file, kThisFile);
  EXPECT_NE(frames[0].back().line, 0u);
}

TEST(Symbolize, KnowsNothingOfAddressesOutsideTheExecutable) {
  int on_the_stack = 0;
  const std::uintptr_t pcs[] = {0, 1, reinterpret_cast<std::uintptr_t>(&on_the_stack)};
  const std::vector<std::vector<SourceFrame>> frames = symbolize(pcs);
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& frame : frames) EXPECT_TRUE(frame.empty());
}

// An inlined call is a frame of its own, at the line of the call inside its caller. Without
// optimisation the frames above it may include the backtrace's own helpers, so the inlined frame
// is looked for rather than expected at a fixed place.
TEST(FormatBacktrace, ShowsInlinedCallsAsFramesOfTheirOwn) {
  const std::string text = outer_caller();
  std::vector<std::string> lines;
  // Splits at newlines without yielding an empty last line: "a\nb\n" gives "a" and "b".
  for (std::size_t from = 0, end; from < text.size(); from = end + 1) {
    end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(from, end - from));
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "stack backtrace:");
  std::size_t inlined = 1;
  while (inlined < lines.size() &&
         lines[inlined].find(": test_runner::(anonymous namespace)::inlined_caller") ==
             std::string::npos) {
    ++inlined;
  }
  // Also fails when the search ran off the end, and keeps the three lookups after the inlined
  // frame in range.
  ASSERT_LT(inlined + 3, lines.size()) << text;
  // From "  3: name" this takes "  3"; stoi skips the blanks, so the caller must be numbered 4.
  const std::string number = lines[inlined].substr(0, lines[inlined].find(':'));
  EXPECT_EQ(lines[inlined + 1], at(kInlinedCallLine)) << text;
  EXPECT_TRUE(lines[inlined + 2].starts_with("  " + std::to_string(std::stoi(number) + 1) +
                                             ": test_runner::(anonymous namespace)::outer_caller"))
      << text;
  EXPECT_EQ(lines[inlined + 3], at(kOuterCallLine)) << text;
}

// One symbolizer serves every thread, a test thread with the smallest stack included.
TEST(FormatBacktrace, GivesEveryThreadTheSameFramesAtOnce) {
  const std::string want = outer_caller();
  // Keeps the heading and frames 0 and 1 with their source lines. Frames further out differ
  // between this test's body and a thread's.
  const std::string frames = want.substr(0, want.find("  2: "));
  constexpr int kThreads = 8;
  // Sized before the threads start, so each writes its own element without a lock and none is
  // moved.
  std::vector<std::string> texts(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&texts, i] {
      for (int round = 0; round < 5; ++round) texts[static_cast<std::size_t>(i)] = outer_caller();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& text : texts) EXPECT_EQ(text.substr(0, frames.size()), frames);

  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, 16384), 0);
  std::string small_stack_text;
  pthread_t thread{};
  ASSERT_EQ(::pthread_create(
                &thread, &attributes,
                [](void* out) -> void* {
                  *static_cast<std::string*>(out) = outer_caller();
                  return nullptr;
                },
                &small_stack_text),
            0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attributes);
  EXPECT_EQ(small_stack_text.substr(0, frames.size()), frames);
}

TEST(BacktraceText, NumbersEveryFunctionActivationAndFallsBackToTheAddress) {
  const BacktraceFrame frames[] = {
      {{{"inner()", "a/inner.h", 12}, {"outer(int)", "a/outer.cc", 40}}, "[0x401000]"},
      {{{"no_lines()", "", 0}}, "[0x402000]"},
      {{}, "[0x403000]"},
      {{{"", "b/unnamed.cc", 7}}, "[0x404000]"},
      {{{"file_only()", "c/file.cc", 0}}, "[0x405000]"},
  };
  EXPECT_EQ(backtrace_text(frames),
            "stack backtrace:\n"
            "  0: inner()\n"
            "        at a/inner.h:12\n"
            "  1: outer(int)\n"
            "        at a/outer.cc:40\n"
            "  2: no_lines()\n"
            "  3: [0x403000]\n"
            "  4: [0x404000]\n"
            "        at b/unnamed.cc:7\n"
            "  5: file_only()\n"
            "        at c/file.cc\n");
  EXPECT_EQ(backtrace_text({}), "stack backtrace:\n");
}

}  // namespace
}  // namespace test_runner
