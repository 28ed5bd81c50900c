/*
 * Checks parse_terminfo_entry against two sources of bytes. Real entries are compiled from fixture
 * or generated source into a scratch directory, read back and parsed, which ties the parser to
 * what the terminfo compiler writes. Hand-built entries come from HandMade, whose fields a test
 * alters before serialising them, so that damage no compiler would produce can be tried as well.
 * Tests for accepted input compare the maps of the resulting description; tests for rejected input
 * expect an empty optional, after or alongside a check that the undamaged bytes do parse.
 */
#include "test_runner/terminal/terminfo_entry.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_runner/terminal/terminfo_capability_names.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/terminfo_fixtures.h"

namespace test_runner {
namespace {

using testing_support::compile_terminfo;
using testing_support::read_bytes;
using testing_support::ScratchDir;
using testing_support::terminfo_fixture;

// Compiles fixture `source` and returns the bytes of the entry `name`.
std::string compiled(const ScratchDir& dir, std::string_view source, const std::string& name) {
  // Entries are filed under the first letter of their name, so navo-colour is read back from
  // db/n/navo-colour.
  compile_terminfo(terminfo_fixture(source), dir / "db");
  return read_bytes(dir / ("db/" + name.substr(0, 1) + "/" + name));
}

// Joins the first two bytes, low byte first: 0x1A 0x01 gives 0x11A, which is 0432. The casts to
// unsigned char keep a byte above 0x7F from being sign-extended into the upper bits; at() throws
// on an entry shorter than two bytes.
int magic_of(const std::string& bytes) {
  return static_cast<unsigned char>(bytes.at(0)) | static_cast<unsigned char>(bytes.at(1)) << 8;
}

TEST(ParseTerminfoEntry, ReadsTheLegacyLayoutWithUserDefinedCapabilities) {
  const ScratchDir dir("terminfo_entry");
  const std::string bytes = compiled(dir, "colour.src", "navo-colour");
  // Makes sure the fixture really compiled to the 16-bit layout; otherwise the expectations below
  // would pass or fail for a layout this test is not about.
  ASSERT_EQ(magic_of(bytes), 0432);
  const auto entry = parse_terminfo_entry(bytes);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->names, (std::vector<std::string>{"navo-colour", "navo colour test terminal"}));
  // Whole maps are compared here and below, so a capability that should have been left out fails
  // the test just as a missing one does. Standard and user-defined names share one map.
  EXPECT_EQ(entry->booleans,
            (std::map<std::string, bool, std::less<>>{{"Tc", true}, {"am", true}, {"xenl", true}}));
  EXPECT_EQ(entry->numbers,
            (std::map<std::string, std::int32_t, std::less<>>{
                {"U8", 1}, {"colors", 8}, {"cols", 80}, {"lines", 24}, {"pairs", 64}}));
  // The delay $<2> in sgr0 and the % escapes are expected untouched: parsing an entry neither
  // strips delays nor expands parameters.
  EXPECT_EQ(entry->strings, (std::map<std::string, std::string, std::less<>>{
                                {"Smulx", "\x1b[4:%p1%dm"},
                                {"XM", "\x1b[?1006;1000%?%p1%{1}%=%th%el%;"},
                                {"bold", "\x1b[1m"},
                                {"op", "\x1b[39;49m"},
                                {"setab", "\x1b[4%p1%dm"},
                                {"setaf", "\x1b[3%p1%dm"},
                                {"sgr", "\x1b[0%?%p1%p3%|%t;7%;%?%p2%t;4%;%?%p6%t;1%;m"},
                                {"sgr0", "\x1b[0m$<2>"}}));
}

TEST(ParseTerminfoEntry, ReadsTheExtendedNumberLayout) {
  const ScratchDir dir("terminfo_entry");
  const std::string bytes = compiled(dir, "wide.src", "navo-wide");
  ASSERT_EQ(magic_of(bytes), 01036);
  const auto entry = parse_terminfo_entry(bytes);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->names.front(), "navo-wide");
  // 16777216, like the pairs and Xn values below, is above 32767, the largest signed 16-bit
  // number, so a parser that read two bytes per number could not return it.
  EXPECT_EQ(entry->numbers.at("colors"), 0x1000000);
  EXPECT_EQ(entry->numbers.at("pairs"), 0x10000);
  EXPECT_EQ(entry->numbers.at("cols"), 80);
  EXPECT_EQ(entry->numbers.at("Xn"), 100000);
  EXPECT_TRUE(entry->booleans.at("RGB"));
  EXPECT_EQ(entry->strings.at("Se"), "\x1b[2 q");
  EXPECT_EQ(entry->strings.at("sgr0"), "\x1b(B\x1b[m");
  EXPECT_EQ(entry->foreground_sequence(2).value(), "\x1b[32m");
}

// Covers cancellation of the standard sgr0 as well as the user-defined Ss and U8. The capabilities
// that remain are checked too, because skipping a cancelled slot must not shift or drop the values
// around it.
TEST(ParseTerminfoEntry, LeavesOutCancelledCapabilities) {
  const ScratchDir dir("terminfo_entry");
  const auto entry = parse_terminfo_entry(compiled(dir, "cancelled.src", "navo-cancelled"));
  ASSERT_TRUE(entry.has_value());
  EXPECT_FALSE(entry->strings.contains("sgr0"));
  EXPECT_FALSE(entry->strings.contains("Ss"));
  EXPECT_FALSE(entry->numbers.contains("U8"));
  EXPECT_EQ(entry->strings.at("Se"), "\x1b[2 q");
  EXPECT_EQ(entry->strings.at("setaf"), "\x1b[3%p1%dm");
  EXPECT_TRUE(entry->booleans.at("Tc"));
  EXPECT_EQ(entry->numbers.at("colors"), 8);
}

// tic places each capability by its own table; an entry that sets every standard number and
// string to a distinct value, and booleans by the bits of their index, shows every name in place.
TEST(ParseTerminfoEntry, NamesEveryStandardCapabilityInStoredOrder) {
  const ScratchDir dir("terminfo_entry");
  std::string source = "navo-every|every standard capability,\n";
  for (std::size_t i = 0; i < kNumberNames.size(); ++i) {
    // Values start at 1, so each number is distinct and nonzero, and two swapped names would show
    // up as two wrong values. The leading tab makes the line a continuation of the entry above.
    source += "\t" + std::string(kNumberNames[i]) + "#" + std::to_string(i + 1) + ",\n";
  }
  for (std::string_view name : kStringNames) {
    // tic turns the box1 string into an acsc string, so those two are checked apart.
    if (name == "box1" || name == "acsc") continue;
    source += "\t" + std::string(name) + "=<" + std::string(name) + ">,\n";
  }
  // A boolean can't carry a distinct value, so its index is spelled out over six entries: index 5,
  // binary 000101, is set only in navo-bit0 and navo-bit2. Two different indices below 64 differ
  // in at least one entry; a table longer than 64 names would need another bit here and in the
  // checking loop.
  for (int bit = 0; bit < 6; ++bit) {
    source +=
        "navo-bit" + std::to_string(bit) + "|booleans with bit " + std::to_string(bit) + ",\n";
    for (std::size_t i = 0; i < kBooleanNames.size(); ++i) {
      if ((i >> bit) & 1) source += "\t" + std::string(kBooleanNames[i]) + ",\n";
    }
  }
  dir.write_file("every.src", source);
  compile_terminfo(dir / "every.src", dir / "db");

  const auto every = parse_terminfo_entry(read_bytes(dir / "db/n/navo-every"));
  ASSERT_TRUE(every.has_value());
  for (std::size_t i = 0; i < kNumberNames.size(); ++i) {
    SCOPED_TRACE(kNumberNames[i]);
    // Must stay an ASSERT: it leaves the test before the next line could dereference end(). The
    // find works directly on the table's name because the map's comparator is the transparent
    // std::less<>.
    ASSERT_TRUE(every->numbers.contains(kNumberNames[i]));
    EXPECT_EQ(every->numbers.find(kNumberNames[i])->second, static_cast<std::int32_t>(i + 1));
  }
  for (std::string_view name : kStringNames) {
    if (name == "box1" || name == "acsc") continue;
    SCOPED_TRACE(name);
    ASSERT_TRUE(every->strings.contains(name));
    EXPECT_EQ(every->strings.find(name)->second, "<" + std::string(name) + ">");
  }
  for (int bit = 0; bit < 6; ++bit) {
    const auto entry =
        parse_terminfo_entry(read_bytes(dir / ("db/n/navo-bit" + std::to_string(bit))));
    ASSERT_TRUE(entry.has_value());
    for (std::size_t i = 0; i < kBooleanNames.size(); ++i) {
      SCOPED_TRACE(testing::Message() << kBooleanNames[i] << " bit " << bit);
      // Compares presence with the bit in both directions, so a boolean that turns up in an entry
      // where its bit is clear also fails.
      EXPECT_EQ(entry->booleans.contains(kBooleanNames[i]), ((i >> bit) & 1) == 1);
    }
  }
}

// A hand-made entry: two booleans, two numbers, two strings, and optionally an extended section
// with one capability of each kind. Fields are written as given, so a test can make them wrong.
struct HandMade {
  std::int32_t magic = 0432;
  // The explicit length keeps the terminating NUL inside the string, since the one-argument
  // constructor would stop before it; the same holds for the other literals here.
  std::string names = std::string("hand|hand made\0", 15);
  std::string booleans = std::string("\1\0", 2);
  // The second number is absent (-1) and the second string below is cancelled (-2), so the intact
  // entry already covers both markers: only cols and cbt should come out.
  std::vector<std::int32_t> numbers = {8, -1};
  std::vector<std::int32_t> strings = {0, -2};
  std::string table = std::string("\x1b[3%p1%dm\0", 10);
  bool extended = true;
  // Counts of booleans, numbers and strings, then the count of offsets (one value plus three
  // names) and the table size in bytes. Unlike the main header these are not derived from the
  // fields below, so a change to those must be matched here.
  std::vector<std::int32_t> extended_header = {1, 1, 1, 4, 12};
  std::string extended_booleans = std::string("\1", 1);
  std::vector<std::int32_t> extended_numbers = {7};
  // Name offsets count from the end of the string values, not from the start of the table: "ab"
  // and its NUL take 3 bytes, so offset 6 means byte 9, where "Xs" starts.
  std::vector<std::int32_t> extended_offsets = {0, 0, 3, 6};  // the string, then three names
  std::string extended_table = std::string("ab\0Xb\0Xn\0Xs\0", 12);

  std::string bytes() const {
    std::string out;
    const bool wide = magic == 01036;
    auto int16 = [&out](std::int32_t value) {
      out += static_cast<char>(value & 0xFF);
      out += static_cast<char>((value >> 8) & 0xFF);
    };
    // The wide layout stores the low half first and then the high half, so -1 becomes four 0xFF
    // bytes. String offsets and header fields stay 16-bit in both layouts and go through int16
    // directly.
    auto number = [&](std::int32_t value) {
      int16(value);
      if (wide) int16(value >> 16);
    };
    // Pads to an even position counted from the start of the entry. With the default fields, 12
    // header bytes, 15 of names and 2 of booleans make 29, so one byte is added before the
    // numbers.
    auto align = [&out] {
      if (out.size() % 2 != 0) out += '\0';
    };
    // Sizes are taken from the fields themselves, so altering a value in place leaves the main
    // header consistent and the parser gets as far as the damaged value.
    for (std::int32_t field :
         {magic, static_cast<std::int32_t>(names.size()),
          static_cast<std::int32_t>(booleans.size()), static_cast<std::int32_t>(numbers.size()),
          static_cast<std::int32_t>(strings.size()), static_cast<std::int32_t>(table.size())}) {
      int16(field);
    }
    out += names;
    out += booleans;
    align();
    for (std::int32_t value : numbers) number(value);
    for (std::int32_t value : strings) int16(value);
    out += table;
    if (!extended) return out;
    align();
    for (std::int32_t field : extended_header) int16(field);
    out += extended_booleans;
    align();
    for (std::int32_t value : extended_numbers) number(value);
    for (std::int32_t value : extended_offsets) int16(value);
    out += extended_table;
    return out;
  }
};

// Only the magic changes between the rounds, so both layouts must give the same description from
// the same content.
TEST(ParseTerminfoEntry, ReadsAHandMadeEntryInBothLayouts) {
  for (std::int32_t magic : {0432, 01036}) {
    SCOPED_TRACE(magic);
    HandMade hand;
    hand.magic = magic;
    const auto entry = parse_terminfo_entry(hand.bytes());
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->names, (std::vector<std::string>{"hand", "hand made"}));
    EXPECT_EQ(entry->booleans,
              (std::map<std::string, bool, std::less<>>{{"Xb", true}, {"bw", true}}));
    EXPECT_EQ(entry->numbers,
              (std::map<std::string, std::int32_t, std::less<>>{{"Xn", 7}, {"cols", 8}}));
    EXPECT_EQ(entry->strings, (std::map<std::string, std::string, std::less<>>{
                                  {"Xs", "ab"}, {"cbt", "\x1b[3%p1%dm"}}));
  }
}

TEST(ParseTerminfoEntry, RejectsMalformedEntries) {
  struct Row {
    const char* name;
    std::function<void(HandMade&)> damage;
  };
  // The offsets sit exactly on the limit: 10 is the size of the main table, 12 that of the
  // extended table, and name offset 9 plus the 3 bytes of values is again 12, so a check off by
  // one would let them through.
  const Row rows[] = {
      {"unknown magic", [](HandMade& h) { h.magic = 0433; }},
      {"boolean 2", [](HandMade& h) { h.booleans[1] = 2; }},
      {"number below -2", [](HandMade& h) { h.numbers[1] = -3; }},
      {"string offset below -2", [](HandMade& h) { h.strings[1] = -3; }},
      {"string offset past the table", [](HandMade& h) { h.strings[1] = 10; }},
      {"string without its NUL", [](HandMade& h) { h.table.back() = 'x'; }},
      {"extended count negative", [](HandMade& h) { h.extended_header[1] = -1; }},
      {"extended boolean 3", [](HandMade& h) { h.extended_booleans[0] = 3; }},
      {"extended number below -2", [](HandMade& h) { h.extended_numbers[0] = -5; }},
      {"extended value offset past the table", [](HandMade& h) { h.extended_offsets[0] = 12; }},
      {"extended name offset past the names", [](HandMade& h) { h.extended_offsets[3] = 9; }},
      {"extended name offset negative", [](HandMade& h) { h.extended_offsets[2] = -1; }},
      {"extended table shorter than its size", [](HandMade& h) { h.extended_header[4] = 13; }},
      {"extended table without its last NUL", [](HandMade& h) { h.extended_table.back() = 's'; }},
      {"extended header cut short",
       [](HandMade& h) {
         // Leaves only 4 of the header's 10 bytes; the rest of the section is cleared so that its
         // bytes can't stand in for the missing counts.
         h.extended_header = {1, 1};
         h.extended_booleans.clear();
         h.extended_numbers.clear();
         h.extended_offsets.clear();
         h.extended_table.clear();
       }},
  };
  // Shows that the undamaged entry parses, so each rejection below comes from its row's single
  // change.
  ASSERT_TRUE(parse_terminfo_entry(HandMade().bytes()).has_value());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HandMade hand;
    row.damage(hand);
    EXPECT_FALSE(parse_terminfo_entry(hand.bytes()).has_value());
  }
}

TEST(ParseTerminfoEntry, RejectsHeadersThatDoNotFitTheFile) {
  const std::string good = HandMade().bytes();
  // Field 0 is the magic, which has its own row above. For the five sizes, -1 tests the sign and
  // 32767 is far more than the whole entry of 82 bytes can hold.
  for (std::size_t field = 1; field < 6; ++field) {
    for (std::int32_t value : {-1, 0x7FFF}) {
      SCOPED_TRACE(testing::Message() << "header field " << field << " = " << value);
      std::string bad = good;
      bad[2 * field] = static_cast<char>(value & 0xFF);
      bad[2 * field + 1] = static_cast<char>((value >> 8) & 0xFF);
      EXPECT_FALSE(parse_terminfo_entry(bad).has_value());
    }
  }
}

// Every prefix of a real entry is either rejected or, cut exactly where the extended section
// would begin, read without the user-defined capabilities; no prefix is read past its end (the
// fuzz target checks the same under AddressSanitizer).
TEST(ParseTerminfoEntry, ReadsNoTruncatedEntry) {
  const ScratchDir dir("terminfo_entry");
  const std::string bytes = compiled(dir, "wide.src", "navo-wide");
  ASSERT_TRUE(parse_terminfo_entry(bytes).has_value());
  int accepted = 0;
  // Stops one byte short of the full entry, which the ASSERT above has already read successfully.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    const auto entry = parse_terminfo_entry(std::string_view(bytes).substr(0, size));
    if (!entry) continue;
    SCOPED_TRACE(size);
    ++accepted;
    EXPECT_FALSE(entry->strings.contains("Se"));
    // A prefix that is accepted must still give the standard values in full, not merely parse.
    EXPECT_EQ(entry->numbers.at("colors"), 0x1000000);
  }
  // An upper bound rather than an exact count, because the padding byte exists only when the
  // standard part has an odd length.
  EXPECT_LE(accepted, 2);  // the end of the standard part, and the same with its padding byte
}

}  // namespace
}  // namespace test_runner
