// UTF-8 checks and the lossy decoding that every report applies to captured output.
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace test_runner {

// Whether `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Length of the well-formed sequence at the start of `bytes`, or 0 when the first bytes are
// ill-formed; `*bad_length` then receives the length of the maximal ill-formed subpart (>= 1).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t* bad_length);

// U+FFFD REPLACEMENT CHARACTER, which stands for each maximal ill-formed subsequence.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// One piece of a byte string cut for lossy decoding: a longest well-formed stretch, or one
// maximal ill-formed subsequence (which a lossy decoding replaces by U+FFFD).
struct Utf8Piece {
  std::string_view bytes;
  bool well_formed;
};

// Cuts `bytes` into its pieces, in order. Every lossy writer walks the same pieces, so that
// decoding and escaping or writing can be one pass over the captured bytes, with no decoded copy.
class Utf8Pieces {
 public:
  explicit Utf8Pieces(std::string_view bytes) : rest_(bytes) {}
  // The next piece; nothing once every byte has been given out.
  std::optional<Utf8Piece> next();

 private:
  std::string_view rest_;
};

// Appends `bytes` to `out` with every maximal ill-formed subsequence replaced by one U+FFFD.
void append_lossy_utf8(std::string& out, std::string_view bytes);

// `bytes` with every maximal ill-formed subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace test_runner
