#include "test_runner/xml_text.h"

#include <cstddef>

#include "test_runner/utf8.h"

namespace test_runner {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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

// Removes every "<![CDATA[]]>" from `text`, scanning once from the left.
std::string without_empty_sections(const std::string& text) {
  constexpr std::string_view kEmpty = "<![CDATA[]]>";
  std::size_t found = text.find(kEmpty);
  if (found == std::string::npos) return text;
  std::string kept;
  kept.reserve(text.size());
  std::size_t from = 0;
  for (; found != std::string::npos; found = text.find(kEmpty, from)) {
    kept.append(text, from, found - from);
    from = found + kEmpty.size();
  }
  kept.append(text, from);
  return kept;
}

}  // namespace

void append_cdata(std::string& out, std::string_view bytes) {
  const std::string text = lossy_utf8(bytes);
  const std::string_view view = text;
  // Steps 1 to 3 in one scan. Their patterns begin with different bytes and share none, and
  // no replacement creates an occurrence of a later pattern, so one scan finds exactly what the
  // three scans would.
  std::string body;
  body.reserve(text.size() + 16);
  for (std::size_t i = 0; i < view.size();) {
    const std::string_view rest = view.substr(i);
    if (rest.starts_with("]]>")) {
      body += "]]]]><![CDATA[>";
      i += 3;
    } else if (rest.starts_with("<?")) {
      body += "<]]><![CDATA[?";
      i += 2;
    } else if (rest[0] == '\n') {
      body += "]]>&#xA;<![CDATA[";
      i += 1;
    } else if (const std::size_t length = forbidden_length(rest); length > 0) {
      body += kReplacement;
      i += length;
    } else {
      body += rest[0];
      i += 1;
    }
  }
  out += "<![CDATA[";
  out += without_empty_sections(body);
  out += "]]>";
}

void append_xml_attribute(std::string& out, std::string_view text) {
  const std::string clean = lossy_utf8(text);
  const std::string_view view = clean;
  for (std::size_t i = 0; i < view.size();) {
    switch (view[i]) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (const std::size_t length = forbidden_length(view.substr(i)); length > 0) {
          out += kReplacement;
          i += length;
          continue;
        }
        out += view[i];
    }
    ++i;
  }
}

}  // namespace test_runner
