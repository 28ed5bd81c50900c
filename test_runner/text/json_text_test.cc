#include "test_runner/text/json_text.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace test_runner {
namespace {

struct Row {
  std::string_view input;
  std::string_view want;  // between the quotes
};

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string json_output(std::string_view bytes) {
  std::string out;
  append_json_output(out, bytes);
  return out;
}

TEST(JsonText, EscapesByteByByte) {
  using namespace std::literals;
  const Row rows[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"say \"hi\"", R"(say \"hi\")"},
      {R"(C:\dir\)", R"(C:\\dir\\)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {"\0"sv, R"(\u0000)"},
      {"\x01\x0b\x0e\x1b\x1f", R"(\u0001\u000b\u000e\u001b\u001f)"},
      {"\x7f", R"(\u007f)"},
      {"a/b", "a/b"},
      {"\x20~", " ~"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\x1b[31mred\x1b[0m", R"(\u001b[31mred\u001b[0m)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(json_string(row.input), "\"" + std::string(row.want) + "\"");
  }
}

TEST(JsonText, ReplacesEachMaximalIllFormedSubsequenceInOutput) {
  const Row rows[] = {
      {"ok\n", R"(ok\n)"},
      {"\tx\x1b\x7f\xC3\xA9", "\\tx\\u001b\\u007f\xC3\xA9"},
      // Truncated sequences: one replacement each, whatever follows.
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\n", "\xEF\xBF\xBD\\n"},
      {"\xC3", "\xEF\xBF\xBD"},
      // Overlong forms: the lead byte cannot start them, so every byte is replaced.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Surrogates U+D800 and U+DFFF.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Above U+10FFFF, and bytes that never occur.
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFF"
       "a\xFE",
       "\xEF\xBF\xBD"
       "a\xEF\xBF\xBD"},
      // A lone continuation byte, and the largest valid character.
      {"\x80", "\xEF\xBF\xBD"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      // The replacement happens before escaping: a quote after a broken sequence stays a quote.
      {"\xE2\"", "\xEF\xBF\xBD\\\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(json_output(row.input), "\"" + std::string(row.want) + "\"");
  }
}

// Encoded in its own buffer, between a head and a tail, output gives the same text as appended
// to a string, and the buffer ends exactly as long as that text.
TEST(JsonText, EncodesOutputInPlace) {
  const std::string_view inputs[] = {"",
                                     "ok\n",
                                     "\"\\\b\f\r\t\x01\x7f",
                                     "\xFF\xFF\xE2\x82\n\xC3\xA9\xF0\x9F\x98",
                                     "\x1b[31m\xFFred\x1b[0m\r\n\xE2\"",
                                     std::string_view("\0\0\0", 3)};
  const std::string head = R"({ "type": "test", "stdout": )";
  const std::string tail = R"(, "message": "m" })"
                           "\n";
  for (const std::string_view input : inputs) {
    SCOPED_TRACE(testing::PrintToString(std::string(input)));
    const std::string want = head + json_output(input) + tail;
    EXPECT_EQ(json_output_size(input), json_output(input).size());
    ByteBuffer buffer(input);
    encode_json_output_in_place(buffer, head, tail);
    EXPECT_EQ(std::string(buffer.view()), want);
  }
}

}  // namespace
}  // namespace test_runner
