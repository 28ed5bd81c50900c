// JSON string values of the JSON event stream. Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "test_runner/text/byte_buffer.h"

namespace test_runner {

// Appends `text` between double quotes, escaped byte by byte: double quote and backslash get a
// backslash, 0x08 0x09 0x0A 0x0C 0x0D become \b \t \n \f \r, every other byte below 0x20 and
// 0x7F become \u00xx (lower-case hex). All other bytes, the solidus and non-ASCII ones included,
// are copied unchanged, so the result is valid JSON exactly when `text` is valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

// Appends captured output as a JSON string: the bytes decoded as UTF-8 with every maximal
// ill-formed subsequence replaced by one U+FFFD, then quoted as append_json_string does. Never
// fails, and the result is always valid JSON.
void append_json_output(std::string& out, std::string_view bytes);

// The number of bytes append_json_output appends for `bytes`, quotes included.
std::size_t json_output_size(std::string_view bytes);

// Turns `buffer`, which holds captured output, into `head`, the output as append_json_output
// writes it, and `tail`, in place: the buffer grows to exactly the size of the result and
// never holds the output and its encoding side by side. Throws std::bad_alloc as
// ByteBuffer::resize does, the buffer then unchanged.
void encode_json_output_in_place(ByteBuffer& buffer, std::string_view head, std::string_view tail);

}  // namespace test_runner
