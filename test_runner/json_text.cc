/*
 * Appends text to a JSON document as a quoted string, escaping quotes, backslashes and control
 * characters. Both entry points scan for bytes that must change and copy the unchanged run before
 * each one in a single append. One passes bytes from 0x80 up through untouched, so its input must
 * already be UTF-8; the other checks them and replaces malformed sequences.
 */
#include "test_runner/json_text.h"

#include <cstddef>

#include "test_runner/utf8.h"

namespace test_runner {

namespace {

bool needs_escape(unsigned char byte) {
  return byte < 0x20 || byte == '"' || byte == '\\' || byte == 0x7F;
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

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!needs_escape(byte)) continue;
    out.append(text, run_start, i - run_start);
    append_escaped(out, byte);
    run_start = i + 1;
  }
  // If the last byte was escaped, run_start equals the size and this appends nothing.
  out.append(text, run_start);
  out += '"';
}

void append_json_output(std::string& out, std::string_view bytes) {
  // Decoding and escaping in one pass: a large output is never copied whole into a decoded
  // string first. Well-formed multi-byte sequences hold no byte that needs escaping.
  out.reserve(out.size() + bytes.size() + 2);
  out += '"';
  std::size_t run_start = 0;  // bytes[run_start, i) are to be appended as they are
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      if (needs_escape(byte)) {
        out.append(bytes, run_start, i - run_start);
        append_escaped(out, byte);
        run_start = i + 1;
      }
      ++i;
      continue;
    }
    // On a zero length, bad is the number of bytes to skip; it must be at least 1, or the loop
    // would never advance.
    std::size_t bad = 0;
    if (const std::size_t length = utf8_sequence_length(bytes.substr(i), &bad); length > 0) {
      i += length;
      continue;
    }
    out.append(bytes, run_start, i - run_start);
    out += "\xEF\xBF\xBD";
    i += bad;
    run_start = i;
  }
  out.append(bytes, run_start);
  out += '"';
}

}  // namespace test_runner
