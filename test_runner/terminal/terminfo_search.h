// Finding the terminal description for standard output: the directories named by TERMINFO,
// TERMINFO_DIRS and HOME (or the default list), the two candidate files in each, and the
// built-in description used under MSYSCON=mintty.exe. Looked up once per process, on the main
// thread; the pure steps are safe on any thread.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_runner/platform/environment.h"
#include "test_runner/terminal/terminal_description.h"

namespace test_runner {

// The largest compiled entry read; a bigger file is not an entry.
inline constexpr std::size_t kMaxEntrySize = 1 << 20;

// The directories to search, in order: TERMINFO when set; then the entries of TERMINFO_DIRS
// when it is set and valid UTF-8 (an empty entry stands for /usr/share/terminfo); otherwise
// "{home}/.terminfo", /etc/terminfo, /lib/terminfo, /usr/share/terminfo and
// /boot/system/data/terminfo, where home is HOME when set and not empty, else what
// `password_home` returns (the home directory is left out when neither gives one).
std::vector<std::string> terminfo_directories(
    const Environment& env, const std::function<std::optional<std::string>()>& password_home);

// The two files that can hold `term`'s entry in `directory`: under the subdirectory named by its
// first character, then under the one named by that character's code point in lower-case
// hexadecimal. `term` is valid UTF-8 and not empty.
std::array<std::string, 2> entry_candidates(std::string_view directory, std::string_view term);

// The description used when no entry is found and MSYSCON is "mintty.exe": "cygwin" with 8
// colours, sgr0, bold, setaf and setab.
TerminalDescription mintty_description();

// The description of the terminal that TERM names in `env`, or nothing. Never fails and prints
// nothing: a missing, unreadable or malformed entry gives the built-in description when MSYSCON
// is "mintty.exe", else nothing. An unset TERM, or one that is not valid UTF-8, gives nothing
// at all; a TERM that is empty or contains '/' matches no file.
std::optional<TerminalDescription> find_terminal_description(const Environment& env);

}  // namespace test_runner
