/*
 * Simulates the device as a map from tile number to a block of bytes and runs four scenarios on
 * it. Access to tile memory goes through check(), either directly in read() or by way of memory(),
 * and exchange() is built from read() and write(). Each scenario puts a seeded pattern on the
 * device, moves or changes it there, works out the expected bytes separately on the host and
 * compares the two. The first mismatch becomes the result's failure text, which finish() prints
 * and turns into the exit status.
 */
#include "stand_in_runners/simulated_v410.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace stand_in {

namespace {

// A deterministic byte pattern that differs between seeds and between neighbouring positions.
std::uint8_t pattern_byte(std::uint32_t seed, std::size_t index) {
  // The sum is cut to its low eight bits. Neighbours differ by 131, or by 138 where index >> 8
  // steps up, so data shifted by a whole 256 bytes still shows. Seeds less than 256 apart differ
  // at each position, because 29 is odd. Seed 1 at index 0 gives 30.
  return static_cast<std::uint8_t>(index * 131 + (index >> 8) * 7 + std::size_t{seed} * 29 + 1);
}

std::vector<std::uint8_t> pattern(std::uint32_t seed, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = pattern_byte(seed, i);
  return bytes;
}

// "" when `got` equals `want`, else where they first differ.
std::string compare(std::string_view what, const std::vector<std::uint8_t>& got,
                    const std::vector<std::uint8_t>& want) {
  // Sizes come first, so the loop below can index both vectors by the same `i`.
  if (got.size() != want.size()) {
    return std::string(what) + ": got " + std::to_string(got.size()) + " bytes, expected " +
           std::to_string(want.size());
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      return std::string(what) + ": byte " + std::to_string(i) + " is " + std::to_string(got[i]) +
             ", expected " + std::to_string(want[i]);
    }
  }
  return {};
}

std::uint8_t add(std::uint8_t byte, unsigned amount) {
  // Wraps around at 256: 250 + 10 gives 4.
  return static_cast<std::uint8_t>(byte + amount);
}

}  // namespace

void SimulatedV410::check(std::uint32_t tile, std::size_t offset, std::size_t length) {
  if (tile >= kTileCount) throw std::out_of_range("tile " + std::to_string(tile) + " is absent");
  // `offset` is tested first so that the subtraction cannot wrap, and the form avoids offset +
  // length, which could. With offset 65000 there is room for 536 bytes, so a length of 600 throws.
  // An offset of exactly 65536 passes only with length 0.
  if (offset > kTileMemoryBytes || length > kTileMemoryBytes - offset) {
    throw std::out_of_range("bytes " + std::to_string(offset) + " to " +
                            std::to_string(offset + length) + " lie outside tile memory");
  }
}

std::uint8_t* SimulatedV410::memory(std::uint32_t tile, std::size_t offset, std::size_t length) {
  // Checked before the map is touched, so a bad tile number leaves no entry behind.
  check(tile, offset, length);
  std::vector<std::uint8_t>& memory = tiles_[tile];
  // The first use fills the whole tile memory with zeros; later calls find the size already right
  // and keep both contents and address.
  memory.resize(kTileMemoryBytes);
  return memory.data() + offset;
}

void SimulatedV410::write(std::uint32_t tile, std::size_t offset,
                          std::span<const std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), memory(tile, offset, bytes.size()));
}

std::vector<std::uint8_t> SimulatedV410::read(std::uint32_t tile, std::size_t offset,
                                              std::size_t length) const {
  check(tile, offset, length);
  const auto found = tiles_.find(tile);
  // A const read cannot add the tile to the map, so it answers with the zeros that a first use
  // would have put there.
  if (found == tiles_.end()) return std::vector<std::uint8_t>(length, 0);  // never written
  const auto first = found->second.begin() + static_cast<std::ptrdiff_t>(offset);
  return {first, first + static_cast<std::ptrdiff_t>(length)};
}

void SimulatedV410::exchange(std::uint32_t from, std::size_t from_offset, std::uint32_t to,
                             std::size_t to_offset, std::size_t length) {
  // Going through a copy lets source and target ranges overlap on one tile. Both ranges are
  // checked before a byte is stored, so a throw for a bad range leaves the target's bytes as they
  // were.
  const std::vector<std::uint8_t> moving = read(from, from_offset, length);
  write(to, to_offset, moving);
}

void SimulatedV410::compute(std::uint32_t tile, std::size_t offset, std::size_t length,
                            const std::function<std::uint8_t(std::uint8_t, std::size_t)>& step) {
  std::uint8_t* bytes = memory(tile, offset, length);
  // `step` gets the index within the block, not the offset in tile memory.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = step(bytes[i], i);
}

// Every tile of a group computes on its block, passes the result to the next tile of the ring,
// which computes again; the host checks every tile's final block.
ScenarioResult run_compute_exchange(SimulatedV410& device) {
  constexpr std::uint32_t kTiles = 64;
  constexpr std::size_t kBlock = 1024;
  for (std::uint32_t tile = 0; tile < kTiles; ++tile) device.write(tile, 0, pattern(tile, kBlock));
  for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
    device.compute(tile, 0, kBlock, [tile](std::uint8_t b, std::size_t) { return add(b, tile); });
  }
  // The received block goes behind the tile's own one. Stored at offset 0, it would overwrite the
  // next tile's block before that tile had sent it on. Tile 63 closes the ring by sending to 64 %
  // 64 = 0.
  for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
    device.exchange(tile, 0, (tile + 1) % kTiles, kBlock, kBlock);
  }
  for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
    device.compute(tile, kBlock, kBlock, [](std::uint8_t b, std::size_t i) {
      return static_cast<std::uint8_t>(b ^ static_cast<std::uint8_t>(i));
    });
  }
  for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
    // Adding kTiles first keeps the unsigned subtraction from going below zero: tile 0 gets (0 +
    // 63) % 64 = 63.
    const std::uint32_t source = (tile + kTiles - 1) % kTiles;
    std::vector<std::uint8_t> want = pattern(source, kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) {
      // Repeats both compute steps in device order: the source tile's number is added before the
      // exchange, the index is XORed in after it. For tile 2 at index 0, source 1 gives 30 + 1 =
      // 31, and 31 ^ 0 stays 31.
      want[i] = static_cast<std::uint8_t>(add(want[i], source) ^ static_cast<std::uint8_t>(i));
    }
    std::string failure =
        compare("tile " + std::to_string(tile), device.read(tile, kBlock, kBlock), want);
    if (!failure.empty()) return {std::move(failure), {}};
  }
  return {{},
          "compute exchange graph ok: " + std::to_string(kTiles) + " tiles, " +
              std::to_string(kBlock) + " bytes each"};
}

// The host sends a buffer to tile 0, the device passes it along a chain of tiles, and the host
// reads it back from the last one.
ScenarioResult run_host_exchange(SimulatedV410& device, std::size_t bytes) {
  constexpr std::uint32_t kChain = 16;
  const std::vector<std::uint8_t> sent = pattern(kChain, bytes);
  device.write(0, 0, sent);
  // Makes 15 hops, from 0 to 1 up to 14 to 15, so the last tile written is the one read below.
  for (std::uint32_t tile = 0; tile + 1 < kChain; ++tile)
    device.exchange(tile, 0, tile + 1, 0, bytes);
  std::string failure = compare("host exchange", device.read(kChain - 1, 0, bytes), sent);
  if (!failure.empty()) return {std::move(failure), {}};
  return {{},
          "host exchange ok: " + std::to_string(bytes) + " bytes through " +
              std::to_string(kChain) + " tiles"};
}

// Several epochs of host exchange: each sends a fresh buffer to tile 0, the device adds the epoch
// number on tile 1 and returns the result through tile 2, and the host checks it before the next
// epoch starts.
ScenarioResult run_multi_epoch_exchange(SimulatedV410& device, std::size_t bytes) {
  constexpr std::uint32_t kEpochs = 4;
  // Starting at 1 makes the addition change the bytes in each epoch. The results at index 0 are
  // 31, 61, 91 and 121, so data left over from an earlier epoch would not match.
  for (std::uint32_t epoch = 1; epoch <= kEpochs; ++epoch) {
    const std::vector<std::uint8_t> sent = pattern(epoch, bytes);
    device.write(0, 0, sent);
    device.exchange(0, 0, 1, 0, bytes);
    device.compute(1, 0, bytes, [epoch](std::uint8_t b, std::size_t) { return add(b, epoch); });
    device.exchange(1, 0, 2, 0, bytes);
    std::vector<std::uint8_t> want = sent;
    for (std::uint8_t& b : want) b = add(b, epoch);
    std::string failure = compare("epoch " + std::to_string(epoch), device.read(2, 0, bytes), want);
    if (!failure.empty()) return {std::move(failure), {}};
  }
  return {{},
          "multi-epoch host exchange ok: " + std::to_string(kEpochs) + " epochs of " +
              std::to_string(bytes) + " bytes"};
}

// A remote tile produces a buffer on the device; the host reads it directly from that tile.
ScenarioResult run_remote_tile_d2h(SimulatedV410& device, std::uint32_t tile, std::size_t bytes) {
  // The step ignores the old byte, so the outcome does not depend on what the tile held before.
  device.compute(tile, 0, bytes,
                 [tile](std::uint8_t, std::size_t i) { return pattern_byte(tile, i); });
  std::string failure = compare("remote tile " + std::to_string(tile), device.read(tile, 0, bytes),
                                pattern(tile, bytes));
  if (!failure.empty()) return {std::move(failure), {}};
  return {
      {},
      "remote-tile D2H ok: " + std::to_string(bytes) + " bytes from tile " + std::to_string(tile)};
}

int finish(std::string_view program, const ScenarioResult& result) {
  // An empty failure text is the only sign of success, here and for the exit status below.
  const std::string& text = result.failure.empty() ? result.summary : result.failure;
  // The precision limits the output to the view's length, as a string_view need not end in a null
  // character.
  std::fprintf(stderr, "%.*s: simulated V410: %s\n", static_cast<int>(program.size()),
               program.data(), text.c_str());
  return result.failure.empty() ? 0 : 1;
}

}  // namespace stand_in
