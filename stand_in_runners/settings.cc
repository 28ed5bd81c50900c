/*
 * Turns environment variables into checked settings: both parsers read through variable(), give a
 * default when it is unset, and throw BadValue quoting any malformed text.
 */
#include "stand_in_runners/settings.h"

#include <cstdlib>

namespace stand_in {

std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): single-threaded
  if (value == nullptr) return std::nullopt;
  // The view points into the environment itself, so changing the variable later may leave it
  // dangling.
  return std::string_view(value);
}

bool switch_value(const char* name) {
  const std::optional<std::string_view> value = variable(name);
  // Set but empty is not unset: it matches neither digit and throws.
  if (!value || *value == "0") return false;
  if (*value == "1") return true;
  throw BadValue{std::string(name) + " is `" + std::string(*value) + "`, should be 0 or 1"};
}

std::uint64_t number_value(const char* name, Range range, std::uint64_t fallback) {
  const auto [low, high] = range;
  const std::optional<std::string_view> value = variable(name);
  // The fallback is returned without a range check.
  if (!value) return fallback;
  std::uint64_t number = 0;
  // Nineteen digits reach at most 9999999999999999999, below 2^64 (about 1.8e19), so `number`
  // cannot wrap; leading zeros count too.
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

}  // namespace stand_in
