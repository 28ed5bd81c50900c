/*
 * Checks the directory list, the candidate paths and the whole lookup. The first two need no
 * files, since they only build strings from made-up paths. The lookup tests compile two entries,
 * write copies under other file names in a scratch directory, and tell from the name inside the
 * description found which copy was read.
 */
#include "test_runner/terminal/terminfo_search.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"
#include "tests/support/terminfo_fixtures.h"

namespace test_runner {
namespace {

using testing_support::compile_terminfo;
using testing_support::read_bytes;
using testing_support::ScratchDir;
using testing_support::terminfo_fixture;

// Spelled out here instead of shared with the code under test, so that a change of the default
// directories or of their order shows up as a failure.
const std::vector<std::string> kDefaultTail = {"/etc/terminfo", "/lib/terminfo",
                                               "/usr/share/terminfo", "/boot/system/data/terminfo"};

// Expected list for rows where TERMINFO_DIRS does not apply: the given head, then the fixed
// defaults.
std::vector<std::string> defaults_after(std::vector<std::string> head) {
  head.insert(head.end(), kDefaultTail.begin(), kDefaultTail.end());
  return head;
}

// The rows vary which variables are set and what the password database answers. ":/a::/b:" has
// four colons and so five entries, of which the first, third and last are empty and become the
// system directory.
TEST(TerminfoDirectories, FollowTerminfoThenTerminfoDirsOrTheDefaults) {
  struct Row {
    const char* name;
    Environment env;
    std::optional<std::string> password_home;
    std::vector<std::string> want;
  };
  // The byte 0xFF occurs nowhere in UTF-8, so the whole variable is ignored, its readable "/a"
  // included.
  const std::string invalid_utf8 = "/a:\xff";
  const Row rows[] = {
      {"defaults with HOME", {{"HOME", "/home/me"}}, "/pw", defaults_after({"/home/me/.terminfo"})},
      {"empty HOME: password database", {{"HOME", ""}}, "/pw", defaults_after({"/pw/.terminfo"})},
      {"no HOME: password database", {}, "/pw", defaults_after({"/pw/.terminfo"})},
      {"no home at all", {}, std::nullopt, defaults_after({})},
      {"TERMINFO first",
       {{"TERMINFO", "/ti"}, {"HOME", "/h"}},
       "/pw",
       defaults_after({"/ti", "/h/.terminfo"})},
      {"TERMINFO empty is still a directory",
       {{"TERMINFO", ""}},
       std::nullopt,
       defaults_after({""})},
      {"TERMINFO_DIRS replaces home and defaults",
       {{"TERMINFO_DIRS", "/a:/b"}, {"HOME", "/h"}},
       "/pw",
       {"/a", "/b"}},
      {"TERMINFO_DIRS after TERMINFO",
       {{"TERMINFO_DIRS", "/a"}, {"TERMINFO", "/ti"}},
       "/pw",
       {"/ti", "/a"}},
      {"empty entries are the system directory",
       {{"TERMINFO_DIRS", ":/a::/b:"}},
       "/pw",
       {"/usr/share/terminfo", "/a", "/usr/share/terminfo", "/b", "/usr/share/terminfo"}},
      {"empty TERMINFO_DIRS", {{"TERMINFO_DIRS", ""}}, "/pw", {"/usr/share/terminfo"}},
      {"TERMINFO_DIRS not UTF-8 is ignored",
       {{"TERMINFO_DIRS", invalid_utf8}, {"HOME", "/h"}},
       "/pw",
       defaults_after({"/h/.terminfo"})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts again for each row, so the check below bounds the lookups of a single call.
    int asked = 0;
    const auto got = terminfo_directories(row.env, [&] {
      ++asked;
      return row.password_home;
    });
    EXPECT_EQ(got, row.want);
    EXPECT_LE(asked, 1);
  }
}

// One counter spans both calls: HOME answers the first, and TERMINFO_DIRS makes the home directory
// needless in the second.
TEST(TerminfoDirectories, AskThePasswordDatabaseOnlyWithoutHome) {
  int asked = 0;
  const auto lookup = [&] {
    ++asked;
    return std::optional<std::string>("/pw");
  };
  (void)terminfo_directories(Environment{{"HOME", "/h"}}, lookup);
  (void)terminfo_directories(Environment{{"TERMINFO_DIRS", "/a"}}, lookup);
  EXPECT_EQ(asked, 0);
}

// The rows cover characters of one to four bytes. E2 82 AC carries the bits 2, 2 and 0x2C, which
// join to 0x20AC and name the directory 20ac, while the first candidate keeps the three bytes as
// they are.
TEST(EntryCandidates, FirstLetterThenHexadecimalCode) {
  struct Row {
    std::string term;
    std::array<std::string, 2> want;
  };
  const Row rows[] = {
      {"xterm-256color", {"/d/x/xterm-256color", "/d/78/xterm-256color"}},
      {"A", {"/d/A/A", "/d/41/A"}},
      {"\x7fz", {"/d/\x7f/\x7fz", "/d/7f/\x7fz"}},
      {"\xc3\xa9t", {"/d/\xc3\xa9/\xc3\xa9t", "/d/e9/\xc3\xa9t"}},
      {"\xe2\x82\xact", {"/d/\xe2\x82\xac/\xe2\x82\xact", "/d/20ac/\xe2\x82\xact"}},
      {"\xf0\x9f\x98\x80", {"/d/\xf0\x9f\x98\x80/\xf0\x9f\x98\x80", "/d/1f600/\xf0\x9f\x98\x80"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.term);
    EXPECT_EQ(entry_candidates("/d", row.term), row.want);
  }
}

// Databases in a temporary directory, filled with copies of entries compiled by tic. Entry
// names start with "navo-" so that no system directory holds them.
class FindTerminalDescription : public ::testing::Test {
 protected:
  // Runs before each test. The compiled bytes are kept in memory so that a test can store them
  // under whatever name and directory it needs.
  void SetUp() override {
    compile_terminfo(terminfo_fixture("colour.src"), scratch / "compiled");
    compile_terminfo(terminfo_fixture("dumb.src"), scratch / "compiled");
    // Relies on the compiled entries being filed under their first letter, here 'n'.
    colour_entry = read_bytes(scratch / "compiled/n/navo-colour");
    dumb_entry = read_bytes(scratch / "compiled/n/navo-dumb");
  }

  // Writes `bytes` as `relative` under the temporary directory and returns the directory.
  std::string put(const std::string& relative, const std::string& bytes) {
    scratch.write_file(relative, bytes);
    // Only the first component is returned: "first/6e/navo-t" gives the "first" directory, and
    // "home/.terminfo/n/navo-h" gives "home", the value HOME needs.
    return scratch / relative.substr(0, relative.find('/'));
  }

  // The first name of the description found, or "none".
  static std::string found_name(const Environment& env) {
    const auto found = find_terminal_description(env);
    // This is the name stored in the entry, not the file's name: a colour entry written as navo-t
    // is reported as navo-colour.
    return found ? found->names.front() : "none";
  }

  const ScratchDir scratch{"terminfo_search"};
  std::string colour_entry;
  std::string dumb_entry;
};

// Within a directory both candidates are tried before the next directory. For navo-t, "first" has
// only the hexadecimal file, yet its colour entry must win over the first-letter file in "second".
TEST_F(FindTerminalDescription, SearchesDirectoriesAndCandidatesInOrder) {
  // 6e is the hexadecimal code of 'n'.
  const std::string first = put("first/6e/navo-t", colour_entry);
  const std::string second = put("second/n/navo-t", dumb_entry);
  // navo-x exists under both candidates with different contents, so the result tells which was
  // tried first.
  put("first/n/navo-x", dumb_entry);
  put("first/6e/navo-x", colour_entry);
  const std::string home = put("home/.terminfo/n/navo-h", colour_entry);
  // Begins with a directory that does not exist, which the search has to pass over.
  const std::string dirs = scratch / "missing" + ":" + first + ":" + second;
  struct Row {
    const char* name;
    Environment env;
    std::string want;
  };
  const Row rows[] = {
      {"hexadecimal candidate of an earlier directory first",
       {{"TERM", "navo-t"}, {"TERMINFO_DIRS", dirs}},
       "navo-colour"},
      {"first-letter candidate before the hexadecimal one",
       {{"TERM", "navo-x"}, {"TERMINFO", first}},
       "navo-dumb"},
      {"TERMINFO before TERMINFO_DIRS",
       {{"TERM", "navo-t"}, {"TERMINFO", second}, {"TERMINFO_DIRS", first}},
       "navo-dumb"},
      {"home directory", {{"TERM", "navo-h"}, {"HOME", home}}, "navo-colour"},
      {"TERMINFO_DIRS hides the home directory",
       {{"TERM", "navo-h"}, {"HOME", home}, {"TERMINFO_DIRS", first}},
       "none"},
      {"no entry anywhere", {{"TERM", "navo-nothing"}, {"HOME", home}}, "none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(found_name(row.env), row.want);
  }
}

// The built-in description needs two things: a TERM that is set and valid UTF-8, and MSYSCON equal
// to "mintty.exe". How the search failed makes no difference, be it no file, a broken one or an
// unusable name.
TEST_F(FindTerminalDescription, FallsBackToTheBuiltInOnlyUnderMintty) {
  const std::string db = put("db/n/navo-colour", colour_entry);
  // Half an entry cannot be parsed, but its file exists and so ends the search.
  put("db/n/navo-broken", colour_entry.substr(0, colour_entry.size() / 2));
  // The placeholder turns navo-dir into a directory at the very path where an entry would be a
  // file.
  put("db/n/navo-dir/placeholder", "");
  // A good copy in the later directory, which must not be reached: if the search went on, the row
  // without mintty would give navo-colour and not none.
  put("later/n/navo-broken", colour_entry);
  const std::string dirs = db + ":" + scratch / "later";
  const std::pair<std::string, std::string> in_dirs = {"TERMINFO_DIRS", dirs};
  const std::pair<std::string, std::string> mintty = {"MSYSCON", "mintty.exe"};
  // The trailing space checks that the value is compared whole and not by its beginning.
  const std::pair<std::string, std::string> not_mintty = {"MSYSCON", "mintty.exe "};
  struct Row {
    const char* name;
    Environment env;
    std::string want;
  };
  // The slash row would find a real file if it were searched: "db/./../db/n/navo-colour" leads
  // back to the entry written above, so cygwin shows that the name was refused.
  const Row rows[] = {
      {"found", {{"TERM", "navo-colour"}, in_dirs, mintty}, "navo-colour"},
      {"no entry", {{"TERM", "navo-nothing"}, in_dirs, mintty}, "cygwin"},
      {"no entry, no mintty", {{"TERM", "navo-nothing"}, in_dirs, not_mintty}, "none"},
      {"malformed first candidate ends the search", {{"TERM", "navo-broken"}, in_dirs}, "none"},
      {"malformed first candidate, mintty", {{"TERM", "navo-broken"}, in_dirs, mintty}, "cygwin"},
      {"candidate is a directory", {{"TERM", "navo-dir"}, in_dirs, mintty}, "cygwin"},
      {"empty TERM", {{"TERM", ""}, in_dirs, mintty}, "cygwin"},
      {"empty TERM, no mintty", {{"TERM", ""}, in_dirs}, "none"},
      {"TERM with a slash matches no file",
       {{"TERM", "../db/n/navo-colour"}, in_dirs, mintty},
       "cygwin"},
      {"TERM unset", {in_dirs, mintty}, "none"},
      {"TERM not UTF-8", {{"TERM", "navo-\xff"}, in_dirs, mintty}, "none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(found_name(row.env), row.want);
  }
}

}  // namespace
}  // namespace test_runner
