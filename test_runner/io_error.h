// IoError: why writing a report, the log file or a colour sequence failed. Rendered after
// "error: io error when listing tests: ". A plain value type.
#pragma once

#include <string>
#include <string_view>

#include "test_runner/platform/os_error.h"
#include "test_runner/result.h"

namespace test_runner {

struct IoError {
  int os_code = 0;        // the errno of an operating-system error, else 0
  std::string_view kind;  // for the runner's own errors: "InvalidData", "NotFound"
  std::string message;    // for the runner's own errors
  std::string place;      // the report file written to, e.g. "NAVO_REPORT_JSON file `r.json`";
                          // empty for standard output and the log file

  static IoError from_os(OsError error) { return IoError{error.code, {}, {}, {}}; }
  static IoError custom(std::string_view kind, std::string message) {
    return IoError{0, kind, std::move(message), {}};
  }

  // The same error, on the report file `where`.
  IoError on(std::string where) && {
    place = std::move(where);
    return std::move(*this);
  }

  // An operating-system error as os_error_text gives it; the runner's own errors as
  // "Custom { kind: K, error: \"message\" }". An error on a report file starts with the file:
  // "{place}: ".
  std::string text() const {
    std::string out = place.empty() ? std::string() : place + ": ";
    if (os_code != 0) return out + os_error_text(OsError{os_code});
    out += "Custom { kind: ";
    out += kind;
    out += ", error: ";
    append_quoted(out, message);
    out += " }";
    return out;
  }
};

using IoResult = Result<void, IoError>;

}  // namespace test_runner
