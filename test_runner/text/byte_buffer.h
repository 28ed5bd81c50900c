// ByteBuffer: a growable run of bytes held in one malloc'ed block, for a test's captured output.
// It grows with realloc, which moves a large block (one the allocator maps by itself) by
// remapping its pages rather than copying them into a second block: the peak memory of a
// buffer that grows to hundreds of megabytes stays close to its size, where a std::string would
// hold the old and the new copy at once on every growth. Not thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace test_runner {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(std::string_view bytes) { append(bytes); }  // NOLINT(google-explicit-constructor)
  ByteBuffer(const char* bytes)
      : ByteBuffer(std::string_view(bytes)) {}  // NOLINT(google-explicit-constructor)
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer& other) : ByteBuffer(other.view()) {}
  ByteBuffer& operator=(const ByteBuffer& other);
  ~ByteBuffer();

  // Appends `bytes`, which must not lie in this buffer; throws std::bad_alloc when the memory
  // cannot be had, leaving the content as it was.
  void append(std::string_view bytes);
  ByteBuffer& operator+=(std::string_view bytes) {
    append(bytes);
    return *this;
  }

  // Makes the content `size` bytes long: a shorter buffer keeps its first `size` bytes, a longer
  // one gets bytes of unspecified value at its end, in a block grown to exactly `size` (so a
  // buffer transformed in place costs no more than its result). Throws std::bad_alloc as
  // append() does.
  void resize(std::size_t size);

  char* data() { return data_; }
  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const ByteBuffer& buffer, std::string_view bytes) {
    return buffer.view() == bytes;
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace test_runner
