// Files and directories as the terminal lookup needs them: existence tests, a bounded read of a
// regular file, and the current user's home directory from the password database. Safe on any
// thread (getpwuid_r, never getpwuid).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "test_runner/platform/os_error.h"
#include "test_runner/result.h"

namespace test_runner {

// Whether `path` names something (following symbolic links).
bool path_exists(const std::string& path);

// Whether `path` names a directory (following symbolic links).
bool is_directory(const std::string& path);

// The contents of the regular file `path`, read whole. Fails with EFBIG when it holds more than
// `limit` bytes and with EINVAL when it is not a regular file (a FIFO or device is never read, so
// the call cannot block on one).
Result<std::string, OsError> read_regular_file(const std::string& path, std::size_t limit);

// The home directory of the process's real user in the password database, or nothing when the
// user has no entry or the entry has an empty home.
std::optional<std::string> password_database_home();

}  // namespace test_runner
