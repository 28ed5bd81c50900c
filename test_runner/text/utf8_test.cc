#include "test_runner/text/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace test_runner {
namespace {

// The pieces every lossy writer walks: longest well-formed stretches, and each maximal
// ill-formed subsequence on its own.
TEST(Utf8Pieces, CutsAtEachMaximalIllFormedSubsequence) {
  struct Row {
    std::string bytes;
    std::vector<Utf8Piece> want;
  };
  const Row rows[] = {
      {"", {}},
      {"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       {{"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true}}},
      {"a\xC0"
       "b",
       {{"a", true}, {"\xC0", false}, {"b", true}}},
      // A truncated sequence is one subsequence; the byte that breaks it starts the next piece.
      {"\xE2\x82"
       "x",
       {{"\xE2\x82", false}, {"x", true}}},
      {"\xF0\x9F\x98", {{"\xF0\x9F\x98", false}}},
      // Surrogates and overlongs: each byte is a subsequence of its own.
      {"\xED\xA0\x80", {{"\xED", false}, {"\xA0", false}, {"\x80", false}}},
      {"\xC0\xAF", {{"\xC0", false}, {"\xAF", false}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.bytes));
    Utf8Pieces pieces(row.bytes);
    std::vector<Utf8Piece> got;
    while (const auto piece = pieces.next()) got.push_back(*piece);
    ASSERT_EQ(got.size(), row.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].bytes, row.want[i].bytes) << i;
      EXPECT_EQ(got[i].well_formed, row.want[i].well_formed) << i;
    }
  }
  EXPECT_EQ(lossy_utf8("a\xC0"
                       "b\xE2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace test_runner
