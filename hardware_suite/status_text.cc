/*
 * Decodes a raw wait status into text: the low seven bits hold the signal, 0x80 the core dump
 * flag, and the byte above them the exit code.
 */
#include "hardware_suite/status_text.h"

#include <cassert>

#include "test_runner/platform/signal_name.h"

namespace hardware_suite {

namespace {

constexpr int kSignalMask = 0x7f;
constexpr int kCoreDumpFlag = 0x80;

}  // namespace

std::string status_text(test_runner::WaitStatus status) {
  const int signal = status.raw & kSignalMask;
  // Raw 768 has no signal bits, and 768 >> 8 gives code 3.
  if (signal == 0) return "exit status: " + std::to_string((status.raw >> 8) & 0xff);
  assert(signal != kSignalMask && "a stopped process is not a terminated one");
  std::string text = "signal: " + std::to_string(signal);
  if (const std::string_view name = test_runner::signal_name(signal); !name.empty()) {
    text += " (";
    text += name;
    text += ')';
  }
  if ((status.raw & kCoreDumpFlag) != 0) text += " (core dumped)";
  return text;
}

}  // namespace hardware_suite
