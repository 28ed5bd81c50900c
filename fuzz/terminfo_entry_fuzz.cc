// Fuzzes the compiled-entry reader with arbitrary bytes, and the colour sequences of whatever it
// accepts. Any crash, over-read or undefined behaviour is a finding; a rejected input is not.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "test_runner/terminal/terminfo_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto entry = test_runner::parse_terminfo_entry(bytes);
  if (!entry) return 0;
  for (int colour = 0; colour < 16; ++colour) (void)entry->foreground_sequence(colour);
  (void)entry->reset_sequence();
  return 0;
}
