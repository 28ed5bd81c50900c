/*
 * Coloured words take their sequences from caches filled on first use; all text gathers in one
 * pending buffer, which flush() alone hands to the sink and empties.
 */
#include "test_runner/terminal/report_output.h"

#include <algorithm>

namespace test_runner {

IoResult ReportOutput::write_coloured(std::string_view word, Colour colour) {
  if (!colour_ || terminal_ == nullptr) {
    pending_ += word;
    return {};
  }
  // Both sequences are fetched before anything is appended, so a failed expansion leaves the
  // pending text as it was.
  const Result<std::string, IoError>& before = foreground(colour);
  if (!before) return Unexpected{before.error()};
  const Result<std::string, IoError>& after = reset();
  if (!after) return Unexpected{after.error()};
  pending_ += *before;
  pending_ += word;
  pending_ += *after;
  return {};
}

const Result<std::string, IoError>& ReportOutput::foreground(Colour colour) {
  Sequence& cached = foregrounds_.at(static_cast<std::size_t>(colour));
  if (!cached) cached.emplace(terminal_->foreground_sequence(static_cast<int>(colour)));
  return *cached;
}

const Result<std::string, IoError>& ReportOutput::reset() {
  if (!reset_) reset_.emplace(terminal_->reset_sequence());
  return *reset_;
}

IoResult ReportOutput::write_spilling(std::string_view text) {
  while (!text.empty()) {
    // write() may already have grown the buffer past kSpillSize; the min then makes room 0 instead
    // of wrapping, and this pass only flushes.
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
