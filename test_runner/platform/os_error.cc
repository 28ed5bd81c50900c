/*
 * Turns an errno value into a one-line debug text. os_error_text assembles it from the number, a
 * kind name looked up in a fixed table, and the C library's description, which passes through
 * append_quoted so that its quotes and control characters cannot break the format. The functions
 * share only constant data.
 */
#include "test_runner/platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace test_runner {

namespace {

struct KindRow {
  int code;
  std::string_view name;
};

// The kind of each error code that has one; every other code is "Uncategorized".
constexpr KindRow kKinds[] = {
    {EPERM, "PermissionDenied"},
    {EACCES, "PermissionDenied"},
    {ENOENT, "NotFound"},
    {EINTR, "Interrupted"},
    {E2BIG, "ArgumentListTooLong"},
    {EAGAIN, "WouldBlock"},
    {ENOMEM, "OutOfMemory"},
    {EBUSY, "ResourceBusy"},
    {EEXIST, "AlreadyExists"},
    {EXDEV, "CrossesDevices"},
    {ENOTDIR, "NotADirectory"},
    {EISDIR, "IsADirectory"},
    {EINVAL, "InvalidInput"},
    {ETXTBSY, "ExecutableFileBusy"},
    {EFBIG, "FileTooLarge"},
    {ENOSPC, "StorageFull"},
    {ESPIPE, "NotSeekable"},
    {EROFS, "ReadOnlyFilesystem"},
    {EMLINK, "TooManyLinks"},
    {EPIPE, "BrokenPipe"},
    {EDEADLK, "Deadlock"},
    {ENAMETOOLONG, "InvalidFilename"},
    {ENOSYS, "Unsupported"},
    {EOPNOTSUPP, "Unsupported"},
    {ENOTEMPTY, "DirectoryNotEmpty"},
    {ELOOP, "FilesystemLoop"},
    {EADDRINUSE, "AddrInUse"},
    {EADDRNOTAVAIL, "AddrNotAvailable"},
    {ENETDOWN, "NetworkDown"},
    {ENETUNREACH, "NetworkUnreachable"},
    {ECONNABORTED, "ConnectionAborted"},
    {ECONNRESET, "ConnectionReset"},
    {ENOTCONN, "NotConnected"},
    {ETIMEDOUT, "TimedOut"},
    {ECONNREFUSED, "ConnectionRefused"},
    {EHOSTUNREACH, "HostUnreachable"},
    {EINPROGRESS, "InProgress"},
    {ESTALE, "StaleNetworkFileHandle"},
    {EDQUOT, "QuotaExceeded"},
};

}  // namespace

std::string_view error_kind_name(int code) {
  // A linear search in which codes may share a name but each code needs its own row. The names are
  // string literals, so the returned view stays valid for the whole run.
  for (const KindRow& row : kKinds) {
    if (row.code == code) return row.name;
  }
  return "Uncategorized";
}

std::string error_description(int code) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not point into the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  // Copied into the returned string while buffer, where the text may lie, still exists.
  return text;
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    // Plain char may be signed: 0xc3 would then be negative and pass the `< 0x20` test, so UTF-8
    // bytes would be escaped. The ranges are tested on the unsigned value instead.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string os_error_text(OsError error) {
  std::string out = "Os { code: ";
  out += std::to_string(error.code);
  out += ", kind: ";
  // The kind goes in bare, as an identifier; only the message is quoted and escaped.
  out += error_kind_name(error.code);
  out += ", message: ";
  append_quoted(out, error_description(error.code));
  out += " }";
  return out;
}

}  // namespace test_runner
