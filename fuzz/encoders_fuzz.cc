// Fuzzes the report text encoders over arbitrary bytes: lossy UTF-8 decoding, JSON string
// escaping (in a string and in place), the CDATA rule (whole and in pieces), attribute escaping
// and, from the first 12 bytes, the seconds text. Each output is checked by decoding it back
// rather than against fixed texts, and the XML texts also by parsing them with libxml2: a reader
// must get exactly the lossy decoding back, with the characters XML forbids as U+FFFD.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <string>
#include <string_view>

#include "test_runner/text/byte_buffer.h"
#include "test_runner/text/json_text.h"
#include "test_runner/text/seconds_text.h"
#include "test_runner/text/utf8.h"
#include "test_runner/text/xml_text.h"

namespace {

using namespace test_runner;

void check(bool condition) {
  if (!condition) std::abort();
}

// `text` (well-formed UTF-8) with every character XML 1.0 forbids replaced by U+FFFD.
std::string xml_clean(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
      out += "\xEF\xBF\xBD";
    } else if (text.substr(i, 3) == "\xEF\xBF\xBE" || text.substr(i, 3) == "\xEF\xBF\xBF") {
      out += "\xEF\xBF\xBD";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(from, at)) != std::string_view::npos;) {
    out.append(text.substr(at, found - at));
    out.append(to);
    at = found + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// The CDATA rule step by step, as slowly and plainly as it reads.
std::string reference_cdata(std::string_view clean) {
  std::string text = replace_all(clean, "]]>", "]]]]><![CDATA[>");
  text = replace_all(text, "<?", "<]]><![CDATA[?");
  // A run of line breaks closes the section once, writes one reference per line feed or
  // carriage return and opens the next section once: no empty section is left between them.
  const auto line_break = [](char c) { return c == '\n' || c == '\r'; };
  std::string sections;
  for (std::size_t i = 0; i < text.size();) {
    if (!line_break(text[i])) {
      sections += text[i++];
      continue;
    }
    sections += "]]>";
    for (; i < text.size() && line_break(text[i]); ++i) {
      sections += text[i] == '\n' ? "&#xA;" : "&#xD;";
    }
    sections += "<![CDATA[";
  }
  return "<![CDATA[" + sections + "]]>";
}

// The text an XML reader gets from a sequence of CDATA sections and &#xA; and &#xD;
// references; aborts on anything else.
std::string read_cdata_content(std::string_view xml) {
  std::string text;
  while (!xml.empty()) {
    if (xml.starts_with("&#xA;") || xml.starts_with("&#xD;")) {
      text += xml[3] == 'A' ? '\n' : '\r';
      xml.remove_prefix(5);
      continue;
    }
    check(xml.starts_with("<![CDATA["));
    xml.remove_prefix(9);
    const std::size_t end = xml.find("]]>");
    check(end != std::string_view::npos);
    text.append(xml.substr(0, end));
    xml.remove_prefix(end + 3);
  }
  return text;
}

// Decodes a JSON string literal as written by the reporters; aborts on anything invalid.
std::string read_json_string(std::string_view json) {
  check(json.size() >= 2 && json.front() == '"' && json.back() == '"');
  json = json.substr(1, json.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto byte = static_cast<unsigned char>(json[i]);
    check(byte >= 0x20 && byte != 0x7F && byte != '"');
    if (byte != '\\') {
      text += json[i];
      continue;
    }
    check(++i < json.size());
    switch (json[i]) {
      case '"':
      case '\\':
      case '/':
        text += json[i];
        break;
      case 'b':
        text += '\b';
        break;
      case 'f':
        text += '\f';
        break;
      case 'n':
        text += '\n';
        break;
      case 'r':
        text += '\r';
        break;
      case 't':
        text += '\t';
        break;
      case 'u': {
        check(i + 4 < json.size());
        unsigned value = 0;
        const auto parsed = std::from_chars(json.data() + i + 1, json.data() + i + 5, value, 16);
        check(parsed.ec == std::errc{} && parsed.ptr == json.data() + i + 5);
        check(value < 0x20 || value == 0x7F);  // only these are written as \u
        text += static_cast<char>(value);
        i += 4;
        break;
      }
      default:
        check(false);
    }
  }
  return text;
}

std::string read_attribute(std::string_view xml) {
  static constexpr std::string_view kEntities[][2] = {
      {"&amp;", "&"},  {"&lt;", "<"},   {"&gt;", ">"},  {"&quot;", "\""},
      {"&#x9;", "\t"}, {"&#xA;", "\n"}, {"&#xD;", "\r"}};
  std::string text;
  while (!xml.empty()) {
    check(xml[0] != '<' && xml[0] != '"' && xml[0] != '\n' && xml[0] != '\r' && xml[0] != '\t');
    if (xml[0] != '&') {
      text += xml[0];
      xml.remove_prefix(1);
      continue;
    }
    bool known = false;
    for (const auto& entity : kEntities) {
      if (xml.starts_with(entity[0])) {
        text += entity[1];
        xml.remove_prefix(entity[0].size());
        known = true;
        break;
      }
    }
    check(known);
  }
  return text;
}

// What libxml2 reads from a document whose root element holds `content` and has the attribute
// value `attribute`: the element's text content and the attribute's value. Aborts when the
// document is not well-formed.
struct ReadBack {
  std::string content;
  std::string attribute;
};

ReadBack read_with_libxml2(std::string_view content, std::string_view attribute) {
  std::string document = R"(<?xml version="1.0" encoding="UTF-8"?><r a=")";
  document += attribute;
  document += "\">";
  document += content;
  document += "</r>\n";
  xmlDocPtr parsed =
      xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  check(parsed != nullptr);
  const xmlNodePtr root = xmlDocGetRootElement(parsed);
  check(root != nullptr);
  ReadBack read;
  xmlChar* text = xmlNodeGetContent(root);
  check(text != nullptr);
  read.content = reinterpret_cast<const char*>(text);
  xmlFree(text);
  xmlChar* value = xmlGetProp(root, reinterpret_cast<const xmlChar*>("a"));
  check(value != nullptr);
  read.attribute = reinterpret_cast<const char*>(value);
  xmlFree(value);
  xmlFreeDoc(parsed);
  return read;
}

void check_seconds(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return;
  std::uint64_t seconds;
  std::uint32_t nanos;
  std::memcpy(&seconds, data, sizeof seconds);
  std::memcpy(&nanos, data + 8, sizeof nanos);
  nanos %= 1'000'000'000U;
  const double value = static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9;
  const std::string text = seconds_text(seconds, nanos);
  check(text.find_first_not_of("0123456789.") == std::string::npos);
  check(!(text.size() > 1 && text[0] == '0' && text[1] != '.'));
  if (text.find('.') != std::string::npos) check(text.back() != '0' && text.back() != '.');
  check(std::strtod(text.c_str(), nullptr) == value);
  // As many significant digits as the shortest round-trip form has.
  char buffer[64];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(end.ptr - buffer));
  const std::string_view mantissa = scientific.substr(0, scientific.find('e'));
  const std::size_t want = mantissa.size() - (mantissa.find('.') == std::string_view::npos ? 0 : 1);
  std::string digits;
  for (const char c : text) {
    if (c != '.') digits += c;
  }
  digits.erase(0, digits.find_first_not_of('0'));
  if (text.find('.') == std::string::npos) digits.erase(digits.find_last_not_of('0') + 1);
  const std::size_t significant = digits.empty() ? 1 : digits.size();
  check(significant == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string lossy = lossy_utf8(bytes);
  check(is_valid_utf8(lossy));
  check(lossy.size() <= 3 * size);

  std::string json;
  append_json_output(json, bytes);
  check(read_json_string(json) == lossy);
  check(json_output_size(bytes) == json.size());
  ByteBuffer in_place(bytes);
  encode_json_output_in_place(in_place, "{ \"stdout\": ", " }\n");
  check(in_place == "{ \"stdout\": " + json + " }\n");

  const std::string clean = xml_clean(lossy);
  std::string cdata;
  append_cdata(cdata, bytes);
  check(cdata.find('\n') == std::string::npos);
  check(xml_clean(cdata) == cdata && is_valid_utf8(cdata));
  check(cdata == reference_cdata(clean));
  const std::string content = read_cdata_content(cdata);
  check(content == clean);

  std::string attribute;
  append_xml_attribute(attribute, bytes);
  check(read_attribute(attribute) == clean);

  // A real XML reader gets the lossy decoding back exactly, line breaks included.
  const ReadBack read = read_with_libxml2(cdata, attribute);
  check(read.content == clean);
  check(read.attribute == clean);

  // In pieces of a size the input picks, the CDATA text is the same.
  const std::size_t limit = size == 0 ? 1 : 1 + data[0] % 32;
  CdataEncoder encoder(bytes);
  std::string pieces;
  std::string piece;
  for (bool more = true; more;) {
    piece.clear();
    more = encoder.append_some(piece, limit);
    check(piece.size() <= limit + 36);
    pieces += piece;
  }
  check(pieces == cdata);

  check_seconds(data, size);
  return 0;
}
