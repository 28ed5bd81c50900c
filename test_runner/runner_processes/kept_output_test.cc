/*
 * Feeds a positional letter pattern to a KeptOutput in pieces, then checks its total and text
 * against the head, gap line and tail rebuilt from the same pattern.
 */
#include "test_runner/runner_processes/kept_output.h"

#include <string>

#include <gtest/gtest.h>

namespace test_runner {
namespace {

// `bytes` bytes numbered: byte i is 'a' + i % 26.
std::string numbered(std::size_t from, std::size_t bytes) {
  std::string text(bytes, ' ');
  // Letters follow the absolute position, so successive pieces continue one pattern: `from` 7
  // starts at 'h'.
  for (std::size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>('a' + (from + i) % 26);
  return text;
}

TEST(KeptOutput, KeepsTheHeadAndTheTailAndCountsWhatLiesBetween) {
  struct Row {
    const char* what;
    std::size_t total;
    std::size_t piece;  // bytes per add
  };
  // 65536 divides kKeptHead, so no such piece straddles the head's end; 4093 does not, so pieces
  // split there and at the ring's wrap.
  const Row rows[] = {
      {"nothing", 0, 1},
      {"less than the head", 1000, 7},
      {"head and tail exactly", kKeptHead + kKeptTail, 65536},
      {"one byte more", kKeptHead + kKeptTail + 1, 65536},
      {"many times the bound, in small pieces", 5 * (kKeptHead + kKeptTail) + 3, 4093},
      {"in one piece larger than the tail", 3 * kKeptTail + 5, 3 * kKeptTail + 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    KeptOutput kept;
    for (std::size_t at = 0; at < row.total; at += row.piece) {
      kept.add(numbered(at, std::min(row.piece, row.total - at)));
    }
    EXPECT_EQ(kept.total(), row.total);
    std::string want;
    if (row.total <= kKeptHead + kKeptTail) {
      want = numbered(0, row.total);
    } else {
      // The single-piece row leaves out kKeptTail + 5 = 2097157 bytes.
      const std::size_t left_out = row.total - kKeptHead - kKeptTail;
      want = numbered(0, kKeptHead) + "\n[... " + std::to_string(left_out) +
             " bytes of runner output left out ...]\n" + numbered(row.total - kKeptTail, kKeptTail);
    }
    // Compared as a bool, so that a failure does not print megabytes of text.
    EXPECT_TRUE(kept.text() == want) << "text of " << kept.text().size() << " bytes";
  }
}

}  // namespace
}  // namespace test_runner
