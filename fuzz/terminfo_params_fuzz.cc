// Fuzzes the expansion of parameterized strings. Input: one byte giving the number of parameters
// (modulo 10), that many 32-bit little-endian parameters, then the capability string. Any crash,
// hang or undefined behaviour is a finding; an InvalidData error is not. An expansion must also
// be the same when repeated, since nothing carries over between expansions, and never longer
// than kMaxExpandedLength, whatever the fields of the string ask for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "test_runner/terminal/terminfo_params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t count = data[0] % 10;
  std::size_t at = 1;
  std::vector<std::int32_t> parameters;
  for (std::size_t i = 0; i < count && at + 4 <= size; ++i, at += 4) {
    const std::uint32_t value = data[at] | data[at + 1] << 8 | data[at + 2] << 16 |
                                static_cast<std::uint32_t>(data[at + 3]) << 24;
    parameters.push_back(static_cast<std::int32_t>(value));
  }
  const std::string_view capability(reinterpret_cast<const char*>(data) + at, size - at);
  const auto first = test_runner::expand_parameterized(capability, parameters);
  const auto second = test_runner::expand_parameterized(capability, parameters);
  if (first.has_value() != second.has_value() || (first && *first != *second)) std::abort();
  if (first && first->size() > test_runner::kMaxExpandedLength) std::abort();
  if (first) (void)test_runner::without_delays(*first);
  return 0;
}
