// Operating-system errors and their text: "Os { code: 2, kind: NotFound, message: \"...\" }".
// Pure functions over the error code; safe on any thread (strerror_r, never strerror).
#pragma once

#include <string>
#include <string_view>

namespace test_runner {

// An errno value returned by a platform call.
struct OsError {
  int code = 0;
};

// The kind name of an error code, e.g. "NotFound" for ENOENT; "Uncategorized" for codes
// without a kind of their own.
std::string_view error_kind_name(int code);

// The C library's description of `code`, as strerror_r gives it.
std::string error_description(int code);

// Appends `text` between double quotes, with backslash, double quote and control characters
// escaped (\t, \r, \n, \0, else \u{hex}); other bytes are copied unchanged.
void append_quoted(std::string& out, std::string_view text);

// "Os { code: C, kind: K, message: \"description\" }".
std::string os_error_text(OsError error);

}  // namespace test_runner
