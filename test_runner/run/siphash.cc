/*
 * Computes the keyed hash by mixing four 64-bit words: the key sets them up, full 8-byte blocks
 * are compressed in, then a final block, and closing rounds precede the folding into one value.
 * Shifts assemble the bytes, so host byte order does not matter.
 */
#include "test_runner/run/siphash.h"

#include <cstddef>

namespace test_runner {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void compress(std::uint64_t block, int rounds) {
    v3 ^= block;
    for (int r = 0; r < rounds; ++r) round();
    v0 ^= block;
  }
};

std::uint64_t load_u64_le(const char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Going through unsigned char keeps a byte such as 0x80 from being sign-extended into the
    // higher bytes where char is signed.
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return value;
}

}  // namespace

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes,
                      SipRounds rounds) {
  SipState state{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                 k1 ^ 0x7465646279746573ULL};
  // For 15 bytes whole is 8, so one block goes through the loop and 7 bytes remain. More than 7
  // can never remain, which leaves the top byte of the last block free.
  const std::size_t whole = bytes.size() - bytes.size() % 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    state.compress(load_u64_le(bytes.data() + at, 8), rounds.compression);
  }
  // The last block holds the remaining bytes and, in its top byte, the length modulo 256.
  const std::uint64_t last = load_u64_le(bytes.data() + whole, bytes.size() - whole) |
                             (static_cast<std::uint64_t>(bytes.size() & 0xff) << 56);
  state.compress(last, rounds.compression);
  state.v2 ^= 0xff;
  for (int r = 0; r < rounds.finalization; ++r) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

void append_u64_le(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace test_runner
