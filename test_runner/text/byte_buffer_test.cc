/*
 * Checks that ByteBuffer keeps its bytes through growth, resizing, copying and moving, mostly by
 * comparing it with plain strings.
 */
#include "test_runner/text/byte_buffer.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace test_runner {
namespace {

// Appends of every size across many growths keep every byte in order, NULs included.
TEST(ByteBuffer, GrowsKeepingEveryByte) {
  ByteBuffer buffer;
  std::string want;
  // Piece sizes run 0, 1, 4, 13, 40 and so on, until over 3 MiB are stored; the first append is
  // empty.
  for (std::size_t size = 0; want.size() < (std::size_t{3} << 20); size = size * 3 + 1) {
    std::string piece(size, '\0');
    // As 31 is odd, the pattern passes through every byte value before it repeats.
    for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<char>((want.size() + i) * 31);
    buffer.append(piece);
    want += piece;
    ASSERT_EQ(buffer.size(), want.size());
  }
  EXPECT_TRUE(buffer == want);
}

TEST(ByteBuffer, ResizeKeepsThePrefix) {
  ByteBuffer buffer("captured output");
  buffer.resize(8);
  EXPECT_TRUE(buffer == "captured");
  buffer.resize(std::size_t{1} << 20);
  EXPECT_EQ(buffer.size(), std::size_t{1} << 20);
  EXPECT_EQ(buffer.view().substr(0, 8), "captured");
  // Writing the last byte shows that the block reaches the full new size; the bytes between are
  // unspecified and go unchecked.
  buffer.data()[(std::size_t{1} << 20) - 1] = 'z';
  EXPECT_EQ(buffer.view().back(), 'z');
}

TEST(ByteBuffer, MovesLeaveTheSourceEmptyAndCopiesAreIndependent) {
  ByteBuffer original("captured\n");
  ByteBuffer copy = original;
  copy += "more";
  EXPECT_TRUE(original == "captured\n");
  EXPECT_TRUE(copy == "captured\nmore");

  ByteBuffer moved = std::move(original);
  EXPECT_TRUE(moved == "captured\n");
  EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
  // Appending has to start a new block, since the move took the old one.
  original += "reused";
  EXPECT_TRUE(original == "reused");

  moved = std::move(copy);
  EXPECT_TRUE(moved == "captured\nmore");
}

}  // namespace
}  // namespace test_runner
