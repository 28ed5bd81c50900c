// SipHash, the keyed 64-bit hash function, with a choice of round counts. The start order of a
// shuffled run hashes with SipHash-1-3 under a key of 16 zero bytes. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace test_runner {

// c compression rounds per 8-byte block, d finalization rounds.
struct SipRounds {
  int compression = 1;
  int finalization = 3;
};

inline constexpr SipRounds kSipHash13{1, 3};
inline constexpr SipRounds kSipHash24{2, 4};

// The hash of `bytes` under the key whose first 8 bytes are `k0` and last 8 bytes `k1`, both
// read least significant byte first.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes,
                      SipRounds rounds = kSipHash13);

// Appends `value` to `out` as 8 bytes, least significant first, as the hashed strings write
// their integers.
void append_u64_le(std::string& out, std::uint64_t value);

}  // namespace test_runner
