#include "test_runner/text/json_text.h"

#include <cassert>
#include <cstddef>
#include <cstring>

#include "test_runner/text/utf8.h"

namespace test_runner {

namespace {

bool needs_escape(unsigned char byte) {
  return byte < 0x20 || byte == '"' || byte == '\\' || byte == 0x7F;
}

// Writes the escape of `byte` (one that needs_escape) at `out`; returns its length.
std::size_t escape_at(char* out, unsigned char byte) {
  char escape = 0;
  switch (byte) {
    case '"':
      escape = '"';
      break;
    case '\\':
      escape = '\\';
      break;
    case '\b':
      escape = 'b';
      break;
    case '\t':
      escape = 't';
      break;
    case '\n':
      escape = 'n';
      break;
    case '\f':
      escape = 'f';
      break;
    case '\r':
      escape = 'r';
      break;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char unicode[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      std::memcpy(out, unicode, sizeof unicode);
      return sizeof unicode;
    }
  }
  out[0] = '\\';
  out[1] = escape;
  return 2;
}

std::size_t escaped_size(unsigned char byte) {
  if (!needs_escape(byte)) return 1;
  char scratch[6];
  return escape_at(scratch, byte);
}

void append_escaped(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
}

// Appends `text` escaped, without quotes.
void append_escaped_text(std::string& out, std::string_view text) {
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!needs_escape(byte)) continue;
    out.append(text, run_start, i - run_start);
    append_escaped(out, byte);
    run_start = i + 1;
  }
  out.append(text, run_start);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  append_escaped_text(out, text);
  out += '"';
}

void append_json_output(std::string& out, std::string_view bytes) {
  // Decoding and escaping in one pass: a large output is never copied whole into a decoded
  // string first.
  out.reserve(out.size() + bytes.size() + 2);
  out += '"';
  Utf8Pieces pieces(bytes);
  while (const auto piece = pieces.next()) {
    if (piece->well_formed) {
      append_escaped_text(out, piece->bytes);
    } else {
      out += kReplacementCharacter;  // needs no escaping
    }
  }
  out += '"';
}

std::size_t json_output_size(std::string_view bytes) {
  std::size_t size = 2;
  Utf8Pieces pieces(bytes);
  while (const auto piece = pieces.next()) {
    if (!piece->well_formed) {
      size += kReplacementCharacter.size();
      continue;
    }
    for (const char byte : piece->bytes) size += escaped_size(static_cast<unsigned char>(byte));
  }
  return size;
}

void encode_json_output_in_place(ByteBuffer& buffer, std::string_view head, std::string_view tail) {
  // The output moves to the end of the grown buffer, just before the closing quote, and is
  // encoded from there to the front. Encoding never shrinks a piece of text, so the write
  // position never passes the read position: what is written only covers bytes already read.
  const std::size_t size = buffer.size();
  const std::size_t encoded = json_output_size(buffer.view());
  buffer.resize(head.size() + encoded + tail.size());
  char* const data = buffer.data();
  const std::size_t input_at = head.size() + encoded - 1 - size;
  std::memmove(data + input_at, data, size);
  std::memcpy(data, head.data(), head.size());
  std::size_t write = head.size();
  data[write++] = '"';
  Utf8Pieces pieces(std::string_view(data + input_at, size));
  while (const auto piece = pieces.next()) {
    if (!piece->well_formed) {
      std::memcpy(data + write, kReplacementCharacter.data(), kReplacementCharacter.size());
      write += kReplacementCharacter.size();
      continue;
    }
    const std::string_view text = piece->bytes;
    std::size_t run_start = 0;  // text[run_start, i) is still to be moved as it is
    for (std::size_t i = 0; i <= text.size(); ++i) {
      const bool end = i == text.size();
      const auto byte = end ? 0 : static_cast<unsigned char>(text[i]);
      if (!end && !needs_escape(byte)) continue;
      std::memmove(data + write, text.data() + run_start, i - run_start);
      write += i - run_start;
      if (!end) write += escape_at(data + write, byte);
      run_start = i + 1;
    }
  }
  assert(write == head.size() + encoded - 1);
  data[write++] = '"';
  std::memcpy(data + write, tail.data(), tail.size());
}

}  // namespace test_runner
