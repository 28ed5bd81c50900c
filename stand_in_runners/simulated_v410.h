// A small in-memory V410 for the stand-in runner executables: tiles with their own memory,
// transfers between the host and a tile, exchanges between tiles and a compute step on a tile,
// plus the scenarios the runners run on it. Each scenario moves a byte pattern through the
// device and checks every byte that comes back. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stand_in {

class SimulatedV410 {
 public:
  static constexpr std::uint32_t kTileCount = 2048;
  static constexpr std::size_t kTileMemoryBytes = std::size_t{64} * 1024;

  // Each operation throws std::out_of_range when a tile or a byte range lies outside the device.

  // Host to device: copies `bytes` into the memory of `tile` at `offset`.
  void write(std::uint32_t tile, std::size_t offset, std::span<const std::uint8_t> bytes);
  // Device to host: copies `length` bytes of the memory of `tile` at `offset`.
  std::vector<std::uint8_t> read(std::uint32_t tile, std::size_t offset, std::size_t length) const;
  // Exchange: copies `length` bytes from one tile's memory to another's.
  void exchange(std::uint32_t from, std::size_t from_offset, std::uint32_t to,
                std::size_t to_offset, std::size_t length);
  // Compute: replaces each of `length` bytes at `offset` on `tile` by step(byte, index).
  void compute(std::uint32_t tile, std::size_t offset, std::size_t length,
               const std::function<std::uint8_t(std::uint8_t, std::size_t)>& step);

 private:
  static void check(std::uint32_t tile, std::size_t offset, std::size_t length);
  std::uint8_t* memory(std::uint32_t tile, std::size_t offset, std::size_t length);

  std::map<std::uint32_t, std::vector<std::uint8_t>> tiles_;  // memory, allocated on first use
};

// How a scenario went: `failure` is empty on success; `summary` describes what was done.
struct ScenarioResult {
  std::string failure;
  std::string summary;
};

ScenarioResult run_compute_exchange(SimulatedV410& device);
ScenarioResult run_host_exchange(SimulatedV410& device, std::size_t bytes);
ScenarioResult run_multi_epoch_exchange(SimulatedV410& device, std::size_t bytes);
ScenarioResult run_remote_tile_d2h(SimulatedV410& device, std::uint32_t tile, std::size_t bytes);

// Writes "{program}: {summary}" or "{program}: {failure}" as one line on standard error and
// returns the exit status: 0 on success, 1 when the device gave back wrong data.
int finish(std::string_view program, const ScenarioResult& result);

}  // namespace stand_in
