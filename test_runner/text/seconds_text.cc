#include "test_runner/text/seconds_text.h"

#include <cassert>
#include <charconv>
#include <cstddef>
#include <string_view>

namespace test_runner {

namespace {

// Lays out the shortest round-trip digits of `value` positionally. std::to_chars in scientific
// form gives those digits as "d.ddde±xx"; the fixed form is not used, because for whole numbers
// of 2^53 and above it spells out every digit of the binary value instead of the shortest ones.
std::string positional_shortest(double value) {
  char buffer[64];
  const auto converted =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  assert(converted.ec == std::errc{});
  const std::string_view scientific(buffer, static_cast<std::size_t>(converted.ptr - buffer));

  const std::size_t e = scientific.find('e');
  std::string digits;
  for (const char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e + 1);
  const bool negative = exponent_text.front() == '-';
  exponent_text.remove_prefix(1);  // the sign, always present
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (negative) exponent = -exponent;

  // `digits` is d1 d2 ... dn with the decimal point after d1 when exponent is 0.
  const auto count = static_cast<int>(digits.size());
  std::string text;
  if (exponent < 0) {
    text = "0.";
    text.append(static_cast<std::size_t>(-exponent - 1), '0');
    text += digits;
  } else if (exponent + 1 >= count) {
    text = digits;
    text.append(static_cast<std::size_t>(exponent + 1 - count), '0');
  } else {
    text = digits.substr(0, static_cast<std::size_t>(exponent) + 1);
    text += '.';
    text += digits.substr(static_cast<std::size_t>(exponent) + 1);
  }
  return text;
}

}  // namespace

std::string seconds_text(std::uint64_t whole_seconds, std::uint32_t nanoseconds) {
  assert(nanoseconds < 1'000'000'000U);
  const double seconds =
      static_cast<double>(whole_seconds) + static_cast<double>(nanoseconds) / 1'000'000'000.0;
  return positional_shortest(seconds);
}

std::string seconds_text(std::chrono::nanoseconds duration) {
  assert(duration.count() >= 0);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto rest = duration - whole;
  return seconds_text(static_cast<std::uint64_t>(whole.count()),
                      static_cast<std::uint32_t>(rest.count()));
}

}  // namespace test_runner
