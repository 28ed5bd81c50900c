/*
 * Pins the exact text of operating-system errors, the kind table's shared and fallback names, and
 * the escaping rules. The last test checks that IoError renders an operating-system error in the
 * same form and its own errors in a "Custom" one.
 */
#include "test_runner/platform/os_error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "test_runner/io_error.h"

namespace test_runner {
namespace {

TEST(OsErrorText, NamesCodeKindAndQuotedDescription) {
  struct Row {
    int code;
    std::string_view want;
  };
  // The numbers and descriptions are those of Linux and its C library. ENOEXEC shows that a code
  // without a kind still gets its real description.
  const Row rows[] = {
      {ENOENT, "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
      {EPIPE, "Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }"},
      {ENOSPC, "Os { code: 28, kind: StorageFull, message: \"No space left on device\" }"},
      {ENOEXEC, "Os { code: 8, kind: Uncategorized, message: \"Exec format error\" }"},
      {EOPNOTSUPP, "Os { code: 95, kind: Unsupported, message: \"Operation not supported\" }"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(os_error_text(OsError{row.code}), row.want);
  }
}

TEST(OsErrorText, KindTableCoversSharedAndUncategorizedCodes) {
  struct Row {
    int code;
    std::string_view kind;
  };
  // Two pairs of ideas are covered: different codes may share a kind, and both a real errno
  // without a row and the made-up 9999 fall back to the same name.
  const Row rows[] = {{EPERM, "PermissionDenied"}, {EACCES, "PermissionDenied"},
                      {ENOSYS, "Unsupported"},     {EDQUOT, "QuotaExceeded"},
                      {ECHILD, "Uncategorized"},   {9999, "Uncategorized"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(error_kind_name(row.code), row.kind);
  }
}

TEST(AppendQuoted, EscapesQuoteBackslashAndControlCharacters) {
  std::string out;
  // The length 19 is given explicitly because the text holds a zero byte; a view made from the
  // pointer alone would stop after "f". The final two bytes, one UTF-8 character, must come
  // through unchanged.
  append_quoted(out, std::string_view("a\"b\\c\td\ne\rf\0g\x1b h\x7f\xc3\xa9", 19));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\td\\ne\\rf\\0g\\u{1b} h\\u{7f}\xc3\xa9\"");
}

TEST(IoErrorText, RendersOwnErrorsWithTheirKind) {
  EXPECT_EQ(IoError::custom("NotFound", "not yet implemented!").text(),
            "Custom { kind: NotFound, error: \"not yet implemented!\" }");
  EXPECT_EQ(IoError::from_os(OsError{EPIPE}).text(),
            "Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }");
}

}  // namespace
}  // namespace test_runner
