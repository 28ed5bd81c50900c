// Stand-in for the V410 host exchange test runner. The scenario variables choose what it runs on
// a simulated V410:
//   NAVO_HOST_TEST_REMOTE_D2H=1  remote-tile device-to-host transfer of NAVO_HOST_TEST_BYTES
//                                bytes from tile NAVO_HOST_TEST_TILE
//   NAVO_HOST_TEST_EXCHANGE=1    multi-epoch host exchange of NAVO_HOST_TEST_BYTES bytes
//   neither                      host exchange of NAVO_HOST_TEST_BYTES bytes
// The two switches take 0 or 1 (unset means 0) and at most one may be on. NAVO_HOST_TEST_BYTES
// is a decimal count from 1 to the tile memory size (default 4096), NAVO_HOST_TEST_TILE a tile
// number (default the last tile); only the variables of the chosen scenario are read. A malformed
// value ends it with one line on standard error and exit status 2; otherwise it writes a one-line
// summary on standard error and exits 0 when every byte came back as expected, 1 when not. The
// device it runs on is the one CTest assigned, if any (device_session.h). Standard output stays
// clean.
#include <cstdint>
#include <string_view>

#include "stand_in_runners/device_session.h"
#include "stand_in_runners/settings.h"

namespace {

using stand_in::BadValue;
using stand_in::number_value;
using stand_in::switch_value;

std::size_t bytes_value() {
  return number_value("NAVO_HOST_TEST_BYTES", {1, stand_in::SimulatedV410::kTileMemoryBytes}, 4096);
}

stand_in::ScenarioResult run_scenario(stand_in::SimulatedV410& device) {
  const bool remote = switch_value("NAVO_HOST_TEST_REMOTE_D2H");
  const bool exchange = switch_value("NAVO_HOST_TEST_EXCHANGE");
  if (remote && exchange) {
    throw BadValue{
        "NAVO_HOST_TEST_REMOTE_D2H and NAVO_HOST_TEST_EXCHANGE are both 1, should select one "
        "scenario"};
  }
  if (remote) {
    constexpr std::uint32_t kLastTile = stand_in::SimulatedV410::kTileCount - 1;
    const auto tile =
        static_cast<std::uint32_t>(number_value("NAVO_HOST_TEST_TILE", {0, kLastTile}, kLastTile));
    return stand_in::run_remote_tile_d2h(device, tile, bytes_value());
  }
  if (exchange) return stand_in::run_multi_epoch_exchange(device, bytes_value());
  return stand_in::run_host_exchange(device, bytes_value());
}

}  // namespace

int main() { return stand_in::run_on_device("navo-host-e2e", run_scenario); }
