#include "test_runner/terminal/report_output.h"

#include <algorithm>

namespace test_runner {

IoResult ReportOutput::write_coloured(std::string_view word, Colour colour) {
  if (!colour_ || terminal_ == nullptr) {
    pending_ += word;
    return {};
  }
  auto foreground = terminal_->foreground_sequence(static_cast<int>(colour));
  if (!foreground) return Unexpected{std::move(foreground).error()};
  auto reset = terminal_->reset_sequence();
  if (!reset) return Unexpected{std::move(reset).error()};
  pending_ += *foreground;
  pending_ += word;
  pending_ += *reset;
  return {};
}

IoResult ReportOutput::write_spilling(std::string_view text) {
  while (!text.empty()) {
    const std::size_t room = kSpillSize - std::min(pending_.size(), kSpillSize);
    const std::size_t taken = std::min(room, text.size());
    pending_ += text.substr(0, taken);
    text.remove_prefix(taken);
    if (pending_.size() >= kSpillSize) {
      if (IoResult flushed = flush(); !flushed) return flushed;
    }
  }
  return {};
}

IoResult ReportOutput::flush() {
  if (pending_.empty()) return {};
  IoResult written = sink_.write(pending_);
  pending_.clear();
  return written;
}

}  // namespace test_runner
