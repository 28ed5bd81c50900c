/*
 * Parses one line in a single left-to-right pass with no backtracking. A cursor holds the unread
 * rest of the line, and each successful step drops what it consumed from the front. The first
 * mismatch makes the whole read return nothing, so fields gathered before it are never handed out.
 */
#include "tests/synthetic/json_line.h"

#include <charconv>

namespace synthetic_test {

namespace {

// Views the caller's text without copying it, so that text must outlive the reader. After a failed
// read the position is unspecified; give up rather than retry.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  void skip_spaces() {
    while (!text_.empty() && text_.front() == ' ') text_.remove_prefix(1);
  }
  // On a mismatch only the leading spaces are consumed, which lets the caller try ',' and then '}'
  // at the same spot.
  bool take(char c) {
    skip_spaces();
    if (text_.empty() || text_.front() != c) return false;
    text_.remove_prefix(1);
    return true;
  }
  bool at_end() const { return text_.empty(); }

  std::optional<std::string> string() {
    if (!take('"')) return std::nullopt;
    std::string value;
    while (!text_.empty()) {
      const char c = text_.front();
      text_.remove_prefix(1);
      if (c == '"') return value;
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
      // text would be refused.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        value += c;
        continue;
      }
      if (text_.empty()) return std::nullopt;
      const char escaped = text_.front();
      text_.remove_prefix(1);
      switch (escaped) {
        case '"':
        case '\\':
        case '/':
          value += escaped;
          break;
        case 'n':
          value += '\n';
          break;
        case 't':
          value += '\t';
          break;
        case 'r':
          value += '\r';
          break;
        case 'b':
          value += '\b';
          break;
        case 'f':
          value += '\f';
          break;
        case 'u': {
          unsigned code = 0;
          if (text_.size() < 4) return std::nullopt;
          const auto parsed = std::from_chars(text_.data(), text_.data() + 4, code, 16);
          // The pointer check demands four hex digits: "00g1" stops after two and is refused.
          // Codes from 0x80 up would need more than one UTF-8 byte, so only ASCII passes: "0041"
          // gives 'A'.
          if (parsed.ptr != text_.data() + 4 || code >= 0x80) return std::nullopt;
          value += static_cast<char>(code);
          text_.remove_prefix(4);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // A number or true/false, as written.
  std::optional<std::string> word() {
    skip_spaces();
    std::size_t length = 0;
    while (length < text_.size() && text_[length] != ',' && text_[length] != ' ' &&
           text_[length] != '}') {
      ++length;
    }
    const std::string_view value = text_.substr(0, length);
    text_.remove_prefix(length);
    if (value == "true" || value == "false") return std::string(value);
    // Signs and exponents are refused too: "1.5" passes, "-1" and "1e3" do not.
    if (value.empty() || value.find_first_not_of("0123456789.") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::string(value);
  }

  std::optional<std::string> value() {
    skip_spaces();
    if (!text_.empty() && text_.front() == '"') return string();
    return word();
  }

 private:
  std::string_view text_;
};

}  // namespace

std::optional<JsonFields> read_json_line(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  Reader reader(line);
  JsonFields fields;
  if (!reader.take('{')) return std::nullopt;
  // The body runs before any '}' is looked for, so "{}" reads as nothing.
  do {
    auto key = reader.string();
    if (!key || !reader.take(':')) return std::nullopt;
    auto value = reader.value();
    // A repeated key fails the line; emplace alone would silently keep the first value.
    if (!value || fields.count(*key) != 0) return std::nullopt;
    fields.emplace(std::move(*key), std::move(*value));
  } while (reader.take(','));
  if (!reader.take('}')) return std::nullopt;
  reader.skip_spaces();
  if (!reader.at_end()) return std::nullopt;
  return fields;
}

}  // namespace synthetic_test
