#include "test_runner/runner_processes/kept_output.h"

#include <algorithm>
#include <cstring>

namespace test_runner {

void KeptOutput::add(std::string_view bytes) {
  const std::lock_guard lock(lock_);
  total_ += bytes.size();
  const std::size_t to_head = std::min(bytes.size(), kKeptHead - head_.size());
  head_.append(bytes.substr(0, to_head));
  bytes.remove_prefix(to_head);
  if (bytes.empty()) return;
  // The tail is a ring of kKeptTail bytes: each byte is copied once, whatever the amount.
  if (tail_.size() < kKeptTail) tail_.resize(kKeptTail);
  if (bytes.size() > kKeptTail) bytes.remove_prefix(bytes.size() - kKeptTail);
  tail_bytes_ = std::min<std::uint64_t>(tail_bytes_ + bytes.size(), kKeptTail);
  while (!bytes.empty()) {
    const std::size_t room = std::min(bytes.size(), kKeptTail - tail_end_);
    std::memcpy(tail_.data() + tail_end_, bytes.data(), room);
    tail_end_ = (tail_end_ + room) % kKeptTail;
    bytes.remove_prefix(room);
  }
}

std::string KeptOutput::text() const {
  const std::lock_guard lock(lock_);
  const std::size_t tail = static_cast<std::size_t>(tail_bytes_);
  const std::uint64_t left_out = total_ - head_.size() - tail;
  std::string text = head_;
  if (left_out > 0) {
    text += "\n[... ";
    text += std::to_string(left_out);
    text += " bytes of runner output left out ...]\n";
  }
  // The ring's oldest byte is at tail_end_ once it is full, else at 0.
  const std::size_t start = tail == kKeptTail ? tail_end_ : 0;
  const std::size_t first = std::min(tail, kKeptTail - start);
  text.append(tail_, start, first);
  text.append(tail_, 0, tail - first);
  return text;
}

std::uint64_t KeptOutput::total() const {
  const std::lock_guard lock(lock_);
  return total_;
}

}  // namespace test_runner
