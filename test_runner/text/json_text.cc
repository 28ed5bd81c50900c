#include "test_runner/text/json_text.h"

#include <cstddef>

#include "test_runner/text/utf8.h"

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

}  // namespace test_runner
