// UTF-8 checks and the lossy decoding that every report applies to captured output.
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace test_runner {

// Whether `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Length of the well-formed sequence at the start of `bytes`, or 0 when the first bytes are
// ill-formed; `*bad_length` then receives the length of the maximal ill-formed subpart (>= 1).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t* bad_length);

// Appends `bytes` to `out` with every maximal ill-formed subsequence replaced by one U+FFFD.
void append_lossy_utf8(std::string& out, std::string_view bytes);

// `bytes` with every maximal ill-formed subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace test_runner
