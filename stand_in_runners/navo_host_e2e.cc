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
// summary on standard error and exits 0 when every byte came back as expected, 1 when not.
// Standard output stays clean.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "stand_in_runners/simulated_v410.h"

namespace {

constexpr std::string_view kProgram = "navo-host-e2e";
constexpr int kUsageError = 2;

struct BadValue {
  std::string message;
};

std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): single-threaded
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

bool switch_value(const char* name) {
  const std::optional<std::string_view> value = variable(name);
  if (!value || *value == "0") return false;
  if (*value == "1") return true;
  throw BadValue{std::string(name) + " is `" + std::string(*value) + "`, should be 0 or 1"};
}

struct Range {
  std::uint64_t low, high;
};

// A decimal number within `range`: digits only, no sign, no spaces.
std::uint64_t number_value(const char* name, Range range, std::uint64_t fallback) {
  const auto [low, high] = range;
  const std::optional<std::string_view> value = variable(name);
  if (!value) return fallback;
  std::uint64_t number = 0;
  bool valid = !value->empty() && value->size() <= 19;
  for (const char c : *value) {
    if (c < '0' || c > '9') valid = false;
    if (valid) number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!valid || number < low || number > high) {
    throw BadValue{std::string(name) + " is `" + std::string(*value) +
                   "`, should be a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high)};
  }
  return number;
}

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

int main() {
  try {
    stand_in::SimulatedV410 device;
    return stand_in::finish(kProgram, run_scenario(device));
  } catch (const BadValue& bad) {
    std::fprintf(stderr, "%s: %s\n", kProgram.data(), bad.message.c_str());
    return kUsageError;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", kProgram.data(), error.what());
    return 1;
  }
}
