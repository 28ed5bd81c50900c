// Expansion of parameterized terminal capability strings: the %-language of terminfo strings
// (printing, the parameter stack, variables, constants, arithmetic, conditionals). Pure
// functions over their arguments; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "test_runner/io_error.h"
#include "test_runner/result.h"

namespace test_runner {

// Number of parameter slots a capability string can read (%p1 to %p9).
inline constexpr std::size_t kParameterSlots = 9;

// The widest field (width or precision of a %-format) a string may ask for; a wider one makes
// the string malformed, since no terminal sequence is that long.
inline constexpr int kMaxFieldWidth = 32767;

// The longest expansion a string may give. The sequences of real terminals are a few dozen
// bytes; a string that expands beyond this (wide fields, many of them) is refused, so that a
// small entry cannot turn each coloured word into megabytes of output.
inline constexpr std::size_t kMaxExpandedLength = 4096;

// Expands `capability` with the numeric `parameters` (at most kParameterSlots; slots not given
// read as 0). Every expansion starts with all variables (dynamic a-z and static A-Z) at 0 and an
// empty stack; popping an empty stack gives 0, division by zero gives 0, arithmetic wraps at 32
// bits, and a conditional still open at the end of the string closes there. %s and %l treat a
// number as its decimal text. A %c of 0 writes the byte 0200, since a NUL cannot be part of a
// capability string. Delays ("$<5>") are copied unchanged. A '%' that is the last byte of the
// string is copied as text. A malformed string (a '%' followed by a byte that no escape begins
// with, an unterminated %-escape, a %-format with an unknown conversion, %p outside 1 to 9, a
// variable name that is not a letter, a %t, %e or %; outside a conditional, a field wider than
// kMaxFieldWidth) gives an InvalidData error naming the fault and its byte offset; an expansion
// longer than kMaxExpandedLength gives an InvalidData error too.
Result<std::string, IoError> expand_parameterized(std::string_view capability,
                                                  std::span<const std::int32_t> parameters);

// `expanded` without its delays: every "$<" followed by a number (digits with an optional
// decimal part), any of the suffixes '*' and '/', and ">". Anything else is kept as it stands.
std::string without_delays(std::string_view expanded);

}  // namespace test_runner
