// The output of a runner executable kept for its test's report, in bounded memory: the first
// kKeptHead bytes and the last kKeptTail bytes, and how many bytes between them were left out.
// One thread adds (the one that waits for the runner); any thread may read the text meanwhile.
// A process forked from this one (without exec) has a copy, which nothing adds to there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace test_runner {

inline constexpr std::size_t kKeptHead = std::size_t{2} << 20;
inline constexpr std::size_t kKeptTail = std::size_t{2} << 20;

class KeptOutput {
 public:
  // Adds bytes that the runner wrote, in the order written.
  void add(std::string_view bytes);

  // What is kept: the head, then, when bytes were left out, the line
  // "\n[... {n} bytes of runner output left out ...]\n", then the tail. Empty when the runner
  // wrote nothing.
  std::string text() const;

  // Every byte the runner wrote, kept or not.
  std::uint64_t total() const;

 private:
  mutable std::mutex lock_;
  std::string head_;  // the first bytes, up to kKeptHead
  // The last bytes after the head: a ring of kKeptTail bytes (allocated when the head is full),
  // the next byte written at tail_end_, tail_bytes_ of it in use.
  std::string tail_;
  std::size_t tail_end_ = 0;
  std::uint64_t tail_bytes_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace test_runner
