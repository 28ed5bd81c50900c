// Files and directories as the terminal lookup and the test engines' marker files need them:
// existence tests, a bounded read of a regular file, touching and removing a file, and the
// current user's home directory from the local password file. Safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "test_runner/platform/os_error.h"
#include "test_runner/result.h"

namespace test_runner {

// Whether `path` names something (following symbolic links).
bool path_exists(const std::string& path);

// Whether `path` names a directory (following symbolic links).
bool is_directory(const std::string& path);

// Creates `path` when it is missing (permission bits 0666 before the umask) and sets its times
// to now; its content is left as it is. Fails with the error of the open or of the time change.
// Non-blocking: a FIFO is never waited on.
Result<void, OsError> touch_file(const std::string& path);

// Removes the file `path`; a file that is already gone is not an error.
Result<void, OsError> remove_file(const std::string& path);

// The contents of the regular file `path`, read whole. Fails with EFBIG when it holds more than
// `limit` bytes and with EINVAL when it is not a regular file (a FIFO or device is never read, so
// the call cannot block on one).
Result<std::string, OsError> read_regular_file(const std::string& path, std::size_t limit);

// The home directory of the user `uid` in `text`, a password file ("name:password:uid:gid:gecos:
// home:shell" lines): the first line with that user id decides; nothing when no line has it or
// its home is empty. Malformed lines are skipped.
std::optional<std::string> home_in_password_file(std::string_view text, unsigned uid);

// The home directory of the process's real user in /etc/passwd, or nothing when the file cannot
// be read, the user has no entry or the entry has an empty home. The file is read directly: the
// executable is linked statically and so cannot load the C library's name-service modules, which
// a lookup through getpwuid_r would need.
std::optional<std::string> password_database_home();

}  // namespace test_runner
