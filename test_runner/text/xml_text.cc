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

namespace {

constexpr std::string_view kOpen = "<![CDATA[";
constexpr std::string_view kClose = "]]>";

// Length of the stretch at the start of `bytes` that the CDATA rule copies as it is: whole
// characters, none of them a line break, "]" or "<" (which may start a pattern) or a character
// that must be replaced. Stops at the first character boundary at or after `at_least` bytes.
std::size_t plain_length(std::string_view bytes, std::size_t at_least) {
  std::size_t i = 0;
  while (i < bytes.size() && i < at_least) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      if ((byte < 0x20 && byte != '\t') || byte == ']' || byte == '<') break;
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence_length(bytes.substr(i), &bad);
    if (length == 0 || forbidden_length(bytes.substr(i)) > 0) break;
    i += length;
  }
  return i;
}

}  // namespace

bool CdataEncoder::append_some(std::string& out, std::size_t limit) {
  if (!started_) {
    out += kOpen;
    started_ = true;
  }
  const auto open_section = [&] {
    if (!in_section_) out += kOpen;
    in_section_ = true;
  };
  while (!rest_.empty() && out.size() < limit) {
    if (const std::size_t plain = plain_length(rest_, limit - out.size()); plain > 0) {
      open_section();
      out += rest_.substr(0, plain);
      rest_.remove_prefix(plain);
      continue;
    }
    const char first = rest_[0];
    if (first == '\n' || first == '\r') {
      // A run of line breaks closes the section once and opens the next one once.
      if (in_section_) out += kClose;
      in_section_ = false;
      out += first == '\n' ? "&#xA;" : "&#xD;";
      rest_.remove_prefix(1);
      continue;
    }
    open_section();
    std::size_t taken = 1;
    if (rest_.starts_with("]]>")) {
      out += "]]]]><![CDATA[>";
      taken = 3;
    } else if (rest_.starts_with("<?")) {
      out += "<]]><![CDATA[?";
      taken = 2;
    } else if (first == ']' || first == '<') {
      out += first;
    } else {
      // A forbidden character or a maximal ill-formed subsequence.
      std::size_t bad = 0;
      const std::size_t length = utf8_sequence_length(rest_, &bad);
      taken = length > 0 ? length : bad;
      out += kReplacementCharacter;
    }
    rest_.remove_prefix(taken);
  }
  if (!rest_.empty()) return true;
  if (!finished_) {
    open_section();
    out += kClose;
    finished_ = true;
  }
  return false;
}

void append_cdata(std::string& out, std::string_view bytes) {
  CdataEncoder encoder(bytes);
  while (encoder.append_some(out, std::string::npos)) {
  }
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
