/*
 * Keeps the beginning and the end of a byte stream in bounded memory and counts all that came. add
 * fills the head first and passes the rest to the tail; text joins the two and says how many bytes
 * are missing between them. One lock covers all three, so text sees them in step.
 */
#include "test_runner/platform/kept_output.h"

#include <algorithm>

namespace test_runner {

void KeptOutput::add(std::string_view bytes) {
  const std::lock_guard lock(lock_);
  total_ += bytes.size();
  const std::size_t to_head = std::min(bytes.size(), kKeptHead - head_.size());
  head_.append(bytes.substr(0, to_head));
  bytes.remove_prefix(to_head);
  if (bytes.empty()) return;
  if (bytes.size() >= kKeptTail) {
    tail_.assign(bytes.substr(bytes.size() - kKeptTail));
    return;
  }
  tail_.append(bytes);
  // Cut only beyond twice the size, so that small adds do not each shift the whole tail.
  if (tail_.size() > 2 * kKeptTail) tail_.erase(0, tail_.size() - kKeptTail);
}

std::string KeptOutput::text() const {
  const std::lock_guard lock(lock_);
  const std::size_t tail = std::min(tail_.size(), kKeptTail);
  // Tail bytes held beyond kKeptTail are not shown and count as left out.
  const std::uint64_t left_out = total_ - head_.size() - tail;
  std::string text = head_;
  if (left_out > 0) {
    text += "\n[... ";
    text += std::to_string(left_out);
    text += " bytes of runner output left out ...]\n";
  }
  text.append(tail_, tail_.size() - tail, tail);
  return text;
}

std::uint64_t KeptOutput::total() const {
  const std::lock_guard lock(lock_);
  return total_;
}

}  // namespace test_runner
