/*
 * Manages the single malloc'ed block behind ByteBuffer. Growth goes through realloc in append()
 * and resize(), and the members change only once it has succeeded, so a failure leaves content and
 * sizes as they were.
 */
#include "test_runner/text/byte_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace test_runner {

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

// Without the self test, the block would be freed and then taken over again.
ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
  if (this != &other) {
    // Copies first, so a failed allocation leaves the old content in place.
    ByteBuffer copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

void ByteBuffer::append(std::string_view bytes) {
  // Also keeps memcpy away from the null block of a buffer that has never grown.
  if (bytes.empty()) return;
  if (bytes.size() > capacity_ - size_) {
    // Checked before the sum, so that `needed` cannot wrap.
    if (bytes.size() > SIZE_MAX / 2 - size_) throw std::bad_alloc();
    const std::size_t needed = size_ + bytes.size();
    // Half again per growth: few reallocations, and at most a third of the block unused.
    std::size_t capacity = capacity_ + capacity_ / 2;
    if (capacity < needed) capacity = needed;
    if (capacity < 64) capacity = 64;
    // realloc leaves the block as it was when it cannot grow it.
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

// Shrinking keeps the block, so later appends can reuse it.
void ByteBuffer::resize(std::size_t size) {
  if (size > capacity_) {
    void* grown = std::realloc(data_, size);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = size;
  }
  size_ = size;
}

}  // namespace test_runner
