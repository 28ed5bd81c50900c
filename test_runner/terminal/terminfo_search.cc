/*
 * Finds a terminal's description from environment variables and files. find_terminal_description
 * drives the rest: it reads TERM, builds the ordered directory list, and has each directory's two
 * candidate paths tried until one exists, which is then parsed. Only when that yields nothing is
 * MSYSCON consulted for the built-in description. Nothing is kept between calls.
 */
#include "test_runner/terminal/terminfo_search.h"

#include "test_runner/platform/file_system.h"
#include "test_runner/terminal/terminfo_entry.h"

namespace test_runner {

namespace {

constexpr std::string_view kSystemDirectory = "/usr/share/terminfo";

// The Unicode code point of the first character of `text` (valid UTF-8, not empty), and the
// number of bytes it takes.
std::pair<char32_t, std::size_t> first_character(std::string_view text) {
  // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then pass for
  // ASCII.
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // The mask drops the length bits of the lead byte, and each later byte adds six bits. For C3 A9
  // the length is 2 and the mask 0x1F, leaving 3; 3 shifted by six, or 0x29, is 0xE9.
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    code = code << 6 | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  return {code, length};
}

// Takes digits from the lowest up, so each goes in front. The loop body runs at least once, so 0
// gives "0", and there is no padding.
std::string hexadecimal(char32_t code) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[code % 16]);
    code /= 16;
  } while (code != 0);
  return text;
}

// The entry of `term` in the first directory that has a candidate file, read and parsed;
// nothing when no candidate exists or the first one found is not a readable entry.
std::optional<TerminalDescription> search(const std::vector<std::string>& directories,
                                          std::string_view term) {
  for (const std::string& directory : directories) {
    // A missing directory only moves the search on, unlike a candidate that exists but cannot be
    // read, which ends it.
    if (!is_directory(directory)) continue;
    for (const std::string& candidate : entry_candidates(directory, term)) {
      if (!path_exists(candidate)) continue;
      auto bytes = read_regular_file(candidate, kMaxEntrySize);
      if (!bytes) return std::nullopt;
      return parse_terminfo_entry(*bytes);
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> terminfo_directories(
    const Environment& env, const std::function<std::optional<std::string>()>& password_home) {
  std::vector<std::string> directories;
  // Set but empty still counts and adds an empty path. TERMINFO goes ahead of whichever list
  // follows and replaces neither.
  if (const auto terminfo = env.get("TERMINFO")) directories.emplace_back(*terminfo);
  if (const auto dirs = env.get_text("TERMINFO_DIRS")) {
    std::size_t start = 0;
    // Makes one entry more than there are colons, so an empty value gives one entry. The return on
    // the last entry is what leaves out the home directory and the defaults.
    while (true) {
      const std::size_t colon = dirs->find(':', start);
      const std::string_view entry =
          dirs->substr(start, colon == std::string_view::npos ? colon : colon - start);
      directories.emplace_back(entry.empty() ? kSystemDirectory : entry);
      if (colon == std::string_view::npos) return directories;
      start = colon + 1;
    }
  }
  std::optional<std::string> home;
  if (const auto variable = env.get("HOME"); variable && !variable->empty()) {
    home = std::string(*variable);
  } else {
    // Reached only without TERMINFO_DIRS and with HOME unset or empty, so the lookup runs at most
    // once.
    home = password_home();
  }
  if (home) directories.push_back(*home + "/.terminfo");
  for (std::string_view directory :
       {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo", "/boot/system/data/terminfo"}) {
    directories.emplace_back(directory);
  }
  return directories;
}

// For "xterm" in /d this gives /d/x/xterm and /d/78/xterm. The order matters, since search() takes
// the first that exists.
std::array<std::string, 2> entry_candidates(std::string_view directory, std::string_view term) {
  const auto [code, length] = first_character(term);
  std::string base(directory);
  base += '/';
  const std::string tail = "/" + std::string(term);
  return {base + std::string(term.substr(0, length)) + tail, base + hexadecimal(code) + tail};
}

TerminalDescription mintty_description() {
  TerminalDescription description;
  description.names = {"cygwin"};
  description.numbers.emplace("colors", 8);
  description.strings.emplace("sgr0", "\x1b[0m");
  description.strings.emplace("bold", "\x1b[1m");
  // One digit after the 3 or 4 suits colours 0 to 7: 2 gives ESC[32m, but 12 would give ESC[312m.
  description.strings.emplace("setaf", "\x1b[3%p1%dm");
  description.strings.emplace("setab", "\x1b[4%p1%dm");
  return description;
}

std::optional<TerminalDescription> find_terminal_description(const Environment& env) {
  const auto term = env.get_text("TERM");
  // Returns before the MSYSCON test, so an unset TERM never gets the built-in description.
  if (!term) return std::nullopt;
  std::optional<TerminalDescription> found;
  // A name with '/' would leave the database directory, so no file matches it.
  if (!term->empty() && term->find('/') == std::string_view::npos) {
    found = search(terminfo_directories(env, password_database_home), *term);
  }
  // An exact match; an unset MSYSCON compares unequal.
  if (!found && env.get("MSYSCON") == std::optional<std::string_view>("mintty.exe")) {
    found = mintty_description();
  }
  return found;
}

}  // namespace test_runner
