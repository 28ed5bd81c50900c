#include "test_runner/text/xml_text.h"

#include <cstddef>

#include "test_runner/text/utf8.h"

namespace test_runner {

namespace {

// Length of the character at the start of `text` (well-formed UTF-8) when XML 1.0 forbids it,
// else 0.
std::size_t forbidden_length(std::string_view text) {
  const auto byte = static_cast<unsigned char>(text[0]);
  if (byte < 0x20) return byte == '\t' || byte == '\n' || byte == '\r' ? 0 : 1;
  // U+FFFE and U+FFFF: EF BF BE and EF BF BF.
  if (byte == 0xEF && text.size() >= 3 && static_cast<unsigned char>(text[1]) == 0xBF &&
      (static_cast<unsigned char>(text[2]) & 0xFE) == 0xBE) {
    return 3;
  }
  return 0;
}

}  // namespace

void append_cdata(std::string& out, std::string_view bytes) {
  const std::string text = lossy_utf8(bytes);
  const std::string_view view = text;
  // One scan does all the steps. Their patterns begin with different bytes and share none, and
  // no replacement creates an occurrence of a later pattern, so one scan finds exactly what the
  // separate scans would. The empty sections to drop are the ones two line feeds in a row leave
  // between them; an empty section that the captured text itself spells out (its own
  // "<![CDATA[" followed by a line feed) is kept, so the text reads back unchanged.
  constexpr std::string_view kOpen = "<![CDATA[";
  out += kOpen;
  bool after_line_feed = false;
  for (std::size_t i = 0; i < view.size();) {
    const std::string_view rest = view.substr(i);
    const bool line_feed = rest[0] == '\n';
    if (rest.starts_with("]]>")) {
      out += "]]]]><![CDATA[>";
      i += 3;
    } else if (rest.starts_with("<?")) {
      out += "<]]><![CDATA[?";
      i += 2;
    } else if (line_feed) {
      if (after_line_feed) {
        out.resize(out.size() - kOpen.size());
        out += "&#xA;<![CDATA[";
      } else {
        out += "]]>&#xA;<![CDATA[";
      }
      i += 1;
    } else if (const std::size_t length = forbidden_length(rest); length > 0) {
      out += kReplacementCharacter;
      i += length;
    } else {
      out += rest[0];
      i += 1;
    }
    after_line_feed = line_feed;
  }
  out += "]]>";
}

namespace {

// The entity that stands for `byte` in an attribute value, or nothing.
std::string_view attribute_entity(char byte) {
  switch (byte) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\t':
      return "&#x9;";
    case '\n':
      return "&#xA;";
    case '\r':
      return "&#xD;";
    default:
      return {};
  }
}

}  // namespace

void append_xml_attribute(std::string& out, std::string_view text) {
  // One pass over the raw bytes: runs that need nothing are appended whole, and an ill-formed
  // UTF-8 subsequence becomes U+FFFD where it is met, as decoding first would make it.
  out.reserve(out.size() + text.size());
  Utf8Pieces pieces(text);
  while (const auto piece = pieces.next()) {
    if (!piece->well_formed) {
      out += kReplacementCharacter;
      continue;
    }
    const std::string_view view = piece->bytes;
    std::size_t run_start = 0;  // view[run_start, i) is to be appended as it is
    for (std::size_t i = 0; i < view.size();) {
      std::string_view with = attribute_entity(view[i]);
      std::size_t length = 1;
      if (with.empty()) {
        // Only a control character or U+FFFE / U+FFFF (lead byte 0xEF) can be forbidden.
        const auto byte = static_cast<unsigned char>(view[i]);
        length = byte < 0x20 || byte == 0xEF ? forbidden_length(view.substr(i)) : 0;
        if (length == 0) {
          ++i;
          continue;
        }
        with = kReplacementCharacter;
      }
      out.append(view, run_start, i - run_start);
      out += with;
      i += length;
      run_start = i;
    }
    out.append(view, run_start);
  }
}

}  // namespace test_runner
