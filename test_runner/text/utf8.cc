/*
 * Checks UTF-8 and cuts bytes into well-formed and ill-formed pieces. utf8_sequence_length judges
 * one sequence at the front of its input; is_valid_utf8 and Utf8Pieces::next advance by the length
 * it reports, and append_lossy_utf8 turns the pieces into text. Pieces are views into the caller's
 * bytes, which must outlive them.
 */
#include "test_runner/text/utf8.h"

namespace test_runner {

// `bytes` must not be empty, because the lead byte is read unchecked. `*bad_length` is written
// only when 0 is returned.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t* bad_length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t need;
  // Bounds for the second byte only; the loop widens them again afterwards. Raising `low` for E0
  // and F0 rejects overlongs, lowering `high` for ED rejects surrogates, and for F4 anything above
  // U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *bad_length = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // The byte that fails is not counted, so it can start the next piece: E2 82 41 stops at i = 2
    // and reports 2, while E0 80 stops at i = 1 and reports 1.
    if (i >= bytes.size() || byte(i) < low || byte(i) > high) {
      *bad_length = i;
      return 0;
    }
    low = 0x80;
    high = 0xBF;
  }
  return i;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence_length(bytes, &bad);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::optional<Utf8Piece> Utf8Pieces::next() {
  if (rest_.empty()) return std::nullopt;
  std::size_t good = 0;  // well-formed bytes at the front of rest_
  while (good < rest_.size()) {
    // Captured output is mostly ASCII: a byte below 0x80 needs no more look.
    if (static_cast<unsigned char>(rest_[good]) < 0x80) {
      ++good;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence_length(rest_.substr(good), &bad);
    if (length > 0) {
      good += length;
      continue;
    }
    // Reached with good > 0, the text before the break goes out first, and the following call
    // meets the same bad bytes at the front.
    if (good == 0) {
      const Utf8Piece piece{rest_.substr(0, bad), false};
      rest_.remove_prefix(bad);
      return piece;
    }
    break;  // the ill-formed subsequence is the next piece
  }
  const Utf8Piece piece{rest_.substr(0, good), true};
  rest_.remove_prefix(good);
  return piece;
}

void append_lossy_utf8(std::string& out, std::string_view bytes) {
  // Only a starting size: one bad byte grows to three.
  out.reserve(out.size() + bytes.size());
  Utf8Pieces pieces(bytes);
  while (const auto piece = pieces.next()) {
    out += piece->well_formed ? piece->bytes : kReplacementCharacter;
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  append_lossy_utf8(out, bytes);
  return out;
}

}  // namespace test_runner
