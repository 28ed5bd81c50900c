#include "test_runner/run/siphash.h"

#include <string>

#include <gtest/gtest.h>

namespace test_runner {
namespace {

// The key 00 01 .. 0f and the message 00 01 .. (length - 1) of the published test vectors.
constexpr std::uint64_t kVectorK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kVectorK1 = 0x0f0e0d0c0b0a0908ULL;

std::string counting_bytes(std::size_t length) {
  std::string bytes;
  for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

TEST(SipHash, MatchesPublishedVectors) {
  struct Row {
    std::size_t length;
    std::uint64_t want;
  };
  // SipHash-2-4 vectors; the round counts are a parameter, so they check the shared rounds,
  // the block loading and the length byte of the last block.
  const Row rows[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {15, 0xa129ca6149be45e5ULL}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    EXPECT_EQ(siphash(kVectorK0, kVectorK1, counting_bytes(row.length), kSipHash24), row.want);
  }
}

TEST(SipHash, RoundCountsAndLengthChangeTheHash) {
  const std::string bytes = counting_bytes(8);
  EXPECT_NE(siphash(0, 0, bytes, kSipHash13), siphash(0, 0, bytes, kSipHash24));
  // A trailing zero byte changes only the length byte of the last block.
  EXPECT_NE(siphash(0, 0, bytes), siphash(0, 0, bytes + std::string(1, '\0')));
}

TEST(SipHash, WritesIntegersLeastSignificantByteFirst) {
  std::string out = "x";
  append_u64_le(out, 0x0102030405060708ULL);
  EXPECT_EQ(out, std::string("x\x08\x07\x06\x05\x04\x03\x02\x01", 9));
}

}  // namespace
}  // namespace test_runner
