/*
 * Table tests that run the expander and the delay remover on short strings and compare exact
 * bytes. Rows that must expand go through expect_expansions, which hands the capability and
 * parameters over and checks the result; rows that must fail are looped over in their own tests,
 * which check the error's kind and message. Rows share no state, so they can be added or reordered
 * freely.
 */
#include "test_runner/terminal/terminfo_params.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace test_runner {
namespace {

// One expansion and its exact output. The capability is only a view, so its text must outlive the
// call, as a literal or a local string such as `widest` does; `want` owns its bytes because some
// are built at run time.
struct Row {
  std::string_view capability;
  std::vector<std::int32_t> parameters;
  std::string want;
};

// Runs the rows in order. A wrong result lets the later rows run, but a row that gives an error
// ends the helper, because the ASSERT returns from it.
void expect_expansions(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.capability));
    const auto got = expand_parameterized(row.capability, row.parameters);
    // Must come before `*got`, which has no value to read when the expansion failed.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, row.want);
  }
}

// %i adds one to the first two parameters only, so {3, 4, 5} prints 4;5;5, and used twice it turns
// 0 into 2. %l pushes the length of the decimal text: "-42" has three characters, hence 3. The
// character constant 'x' pushes its code, 120.
TEST(ExpandParameterized, PrintsParametersAndConstants) {
  expect_expansions({
      {"\x1b[m", {}, "\x1b[m"},
      {"100%%", {}, "100%"},
      {"\x1b[3%p1%dm", {2}, "\x1b[32m"},
      {"%p2%d|%p9%d", {5}, "0|0"},  // slots not given read 0
      {"%p9%d", {1, 2, 3, 4, 5, 6, 7, 8, 9}, "9"},
      {"%p1%c%p2%c", {65, 0}, "A\200"},
      {"%p1%s|%p1%l%d", {-42}, "-42|3"},
      {"%'x'%d|%'%'%c", {}, "120|%"},
      {"%{2147483648}%d", {}, "-2147483648"},  // wraps at 32 bits
      {"%i%p1%d;%p2%d;%p3%d", {3, 4, 5}, "4;5;5"},
      {"%i%i%p1%d", {0}, "2"},
  });
}

// The ':' makes a following '-' or '+' a flag, where %- and %+ alone are arithmetic. Width counts
// the sign, so -7 in %05d is "-0007"; in %5.3d the precision first makes "007" and the width then
// adds two spaces. Hexadecimal reads the number as unsigned, so -1 is ffffffff, and '#' puts no
// prefix on 0.
TEST(ExpandParameterized, FormatsLikePrintf) {
  expect_expansions({
      {"[%p1%5d]", {42}, "[   42]"},
      {"[%p1%:-5d]", {42}, "[42   ]"},
      {"[%p1%02d]", {7}, "[07]"},
      {"[%p1%05d]", {-7}, "[-0007]"},
      {"[%p1%5.3d]", {7}, "[  007]"},
      {"[%p1%.0d]", {0}, "[]"},
      {"[%p1% d]", {42}, "[ 42]"},
      {"[%p1%:+d]", {42}, "[+42]"},
      {"[%p1%o|%p1%#o|%p1%x|%p1%#x|%p1%X|%p1%#X]", {255}, "[377|0377|ff|0xff|FF|0XFF]"},
      {"[%p1%#x|%p1%#o]", {0}, "[0|0]"},
      {"[%p1%x]", {-1}, "[ffffffff]"},
      {"[%p1%4s|%p1%:-4s|%p1%.2s]", {123}, "[ 123|123 |12]"},
  });
}

// The right operand is on top of the stack, so 8 and then 5 under %- give 3. The smallest number
// divided by -1 is 2147483648, one too large for 32 bits, and must wrap instead of trapping. In
// the variable row a is 2 and Z is 9, so Z minus a prints 7; the row after it reads both again and
// would show values leaking from one expansion to the next.
TEST(ExpandParameterized, ComputesWithTheStack) {
  expect_expansions({
      {"%p1%{5}%-%d", {8}, "3"},  // operands in written order: x - 5
      {"%p1%{3}%/%d|%p1%{3}%m%d", {17}, "5|2"},
      {"%p1%p2%*%d|%p1%p2%+%d", {6, 7}, "42|13"},
      {"%p1%{0}%/%d|%p1%{0}%m%d", {5}, "0|0"},  // division by zero gives 0
      {"%p1%p2%/%d|%p1%p2%m%d", {-2147483647 - 1, -1}, "-2147483648|0"},
      {"%p1%{2147483647}%+%d", {1}, "-2147483648"},
      {"%p1%{12}%&%d|%p1%{12}%|%d|%p1%{12}%^%d|%p1%~%d", {10}, "8|14|6|-11"},
      {"%p1%p2%=%d%p1%p2%>%d%p1%p2%<%d", {3, 2}, "010"},
      {"%p1%p2%A%d%p1%p2%O%d%p1%!%d%p2%!%d", {0, 9}, "0110"},
      {"%+%d|%d", {}, "0|0"},  // an empty stack pops 0
      {"%p1%Pa%p2%PZ%gZ%ga%-%d", {2, 9}, "7"},
      {"%ga%d%gZ%d", {}, "00"},  // variables start at 0 in every expansion
  });
}

// An else-if chain is a %e followed by a new condition and %t, all closed by one %;. With 3 the
// first two comparisons fail and the third prints c. The nested rows need a skipped branch to
// count its inner %? and %;, or the inner %e would be taken for the outer one: {0, 1} skips the
// whole first branch and prints B. If the skipped %i and %Pa did run, their row would print 27,
// not 10.
TEST(ExpandParameterized, FollowsConditionals) {
  expect_expansions({
      {"%?%p1%tyes%eno%;", {1}, "yes"},
      {"%?%p1%tyes%eno%;", {0}, "no"},
      {"<%?%p1%tyes%;>", {0}, "<>"},
      {"%?%p1%{1}%=%ta%e%p1%{2}%=%tb%e%p1%{3}%=%tc%ed%;", {1}, "a"},
      {"%?%p1%{1}%=%ta%e%p1%{2}%=%tb%e%p1%{3}%=%tc%ed%;", {2}, "b"},
      {"%?%p1%{1}%=%ta%e%p1%{2}%=%tb%e%p1%{3}%=%tc%ed%;", {3}, "c"},
      {"%?%p1%{1}%=%ta%e%p1%{2}%=%tb%e%p1%{3}%=%tc%ed%;", {4}, "d"},
      {"%?%p1%t%?%p2%tAB%eA%;%e%?%p2%tB%eN%;%;.", {1, 1}, "AB."},
      {"%?%p1%t%?%p2%tAB%eA%;%e%?%p2%tB%eN%;%;.", {1, 0}, "A."},
      {"%?%p1%t%?%p2%tAB%eA%;%e%?%p2%tB%eN%;%;.", {0, 1}, "B."},
      {"%?%p1%t%?%p2%tAB%eA%;%e%?%p2%tB%eN%;%;.", {0, 0}, "N."},
      // An else branch that is skipped does not run its %i or %P.
      {"%?%p1%t%e%i%{7}%Pa%;%p1%d%ga%d", {1}, "10"},
      // A conditional left open closes at the end of the string.
      {"x%?%p1%{0}%=%t1%e%p1%{1}%=%t2%e?", {1}, "x2"},
      {"x%?%p1%{0}%=%t1%e%p1%{1}%=%t2%e?", {5}, "x?"},
  });
}

TEST(ExpandParameterized, ExpandsRealAttributeStrings) {
  // The attribute string of a common emulator: parameters 1 to 9 are standout, underline,
  // reverse, blink, dim, bold, invisible, protect and the alternate character set.
  const std::string_view sgr =
      "%?%p9%t\x1b(0%e\x1b(B%;\x1b[0%?%p6%t;1%;%?%p5%t;2%;%?%p2%t;4%;%?%p1%p3%|%t;7%;"
      "%?%p4%t;5%;%?%p7%t;8%;m";
  // In the colour strings 12 fails the test against 8, passes the one against 16 and prints 9 and
  // 12 - 8, which is 94. 0x123456 is split by division and masking into 0x12, 0x34 and 0x56, or
  // 18, 52 and 86; its last number is left on the stack by the else branch and printed by the %d
  // after %;.
  expect_expansions({
      {sgr, {}, "\x1b(B\x1b[0m"},
      {sgr, {0, 1, 0, 0, 0, 1, 0, 0, 1}, "\x1b(0\x1b[0;1;4m"},
      {sgr, {1, 0, 0, 1}, "\x1b(B\x1b[0;7;5m"},
      {"\x1b[%?%p1%{8}%<%t3%p1%d%e%p1%{16}%<%t9%p1%{8}%-%d%e38;5;%p1%d%;m", {3}, "\x1b[33m"},
      {"\x1b[%?%p1%{8}%<%t3%p1%d%e%p1%{16}%<%t9%p1%{8}%-%d%e38;5;%p1%d%;m", {12}, "\x1b[94m"},
      {"\x1b[%?%p1%{8}%<%t3%p1%d%e%p1%{16}%<%t9%p1%{8}%-%d%e38;5;%p1%d%;m",
       {200},
       "\x1b[38;5;200m"},
      {"\x1b[%?%p1%{8}%<%t3%p1%e38:2::%p1%{65536}%/%d:%p1%{256}%/%{255}%&%d:%p1%{255}%&%;%dm",
       {0x123456},
       "\x1b[38:2::18:52:86m"},
  });
}

// The offset in a message is that of the '%' which opens the faulty escape, not of the byte found
// wrong: in "%?%{0}%t%5q%;" the format starts at byte 8. No parameters are given, so %p1 reads 0
// and a %t branch behind it is skipped, yet its faults still count.
TEST(ExpandParameterized, RejectsMalformedStrings) {
  struct Bad {
    std::string_view capability;
    std::string_view fault;  // part of the message
  };
  const Bad rows[] = {
      {"%p0%d", "byte 0: %p without a slot"},
      {"%pa%d", "byte 0: %p without a slot"},
      {"%p", "byte 0: %p without a slot"},
      {"%P1", "byte 0: variable name not a letter"},
      {"%g", "byte 0: variable name missing"},
      {"%'a", "byte 0: unterminated %'c'"},
      {"%'ab'", "byte 0: unterminated %'c'"},
      {"%{12", "byte 0: malformed %{n}"},
      {"%{}", "byte 0: malformed %{n}"},
      {"%{-1}", "byte 0: malformed %{n}"},
      {"x%t", "byte 1: %t, %e or %; outside a conditional"},
      {"%e", "outside a conditional"},
      {"%?%t%;%;", "byte 6: %t, %e or %; outside a conditional"},
      {"%:-5q", "byte 0: unknown %-format"},
      {"%5", "byte 0: unterminated %-format"},
      {"%32768d", "byte 0: field width above the limit"},
      {"%.99999d", "byte 0: precision above the limit"},
      // Malformed in a branch that would not run is still malformed.
      {"%?%{0}%t%5q%;", "byte 8: unknown %-format"},
      // A '%' before a byte that no escape begins with, anywhere but at the end.
      {"ab%qc", "byte 2: unknown %-escape %q"},
      {"\x1b[3%p1%d%Qm", "byte 8: unknown %-escape %Q"},
      {"%\x1b[m", "byte 0: unknown %-escape %\x1b"},
      {"100%%%q", "byte 5: unknown %-escape %q"},
      {"%\xe9", "byte 0: unknown %-escape %\xc3\xa9"},  // named as U+00E9, in UTF-8
      {"%?%p1%t%q%e%w%;", "byte 7: unknown %-escape %q"},
      {"%?%p1%tx%e%w%;", "byte 10: unknown %-escape %w"},
  };
  for (const Bad& row : rows) {
    SCOPED_TRACE(std::string(row.capability));
    const auto got = expand_parameterized(row.capability, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, "InvalidData");
    // Compares a part of the message, so a row may leave out the offset, as the one for "%e" does.
    EXPECT_NE(got.error().message.find(row.fault), std::string::npos) << got.error().message;
  }
}

// Escapes are read from the left in pairs, so in "%%p1%d" no parameter is pushed and %d prints the
// 0 of an empty stack, not the 7.
TEST(ExpandParameterized, WritesAPercentThatEndsTheStringAsText) {
  expect_expansions({
      {"\x1bG0\x1b%", {}, "\x1bG0\x1b%"},
      {"%", {}, "%"},
      {"%%%", {}, "%%"},        // %% and then a lone %
      {"%%p1%d", {7}, "%p10"},  // %% is an escape: p1 is text
      {"%?%p1%tx%", {1}, "x%"},
      {"%?%p1%tx%", {0}, ""},  // the final % belongs to the open conditional's branch
  });
}

// The limit itself is allowed: %4096d gives 4095 spaces and a 0, exactly 4096 bytes, and one byte
// more is refused. The limit holds for the sum, since fields of 4000 and 97 are each short enough
// but give 4097 together.
TEST(ExpandParameterized, BoundsTheExpansion) {
  const std::string limit = std::to_string(kMaxExpandedLength);
  const std::string above = std::to_string(kMaxExpandedLength + 1);
  const std::string widest = "%" + limit + "d";
  expect_expansions({
      {"%?%{0}%t%32767d%;", {}, ""},  // the widest field is read, and not run
      {widest, {}, std::string(kMaxExpandedLength - 1, ' ') + "0"},
  });
  struct Long {
    // Labels the failure trace, because some of these capabilities are thousands of bytes long.
    const char* name;
    std::string capability;
  };
  const Long rows[] = {
      {"one field", "%" + above + "d"},
      {"a precision", "%." + above + "d"},
      {"fields that add up", "%p1%4000d%p1%97d"},
      {"the widest fields, many times",
       [] {
         std::string many;
         // Seven bytes of text for each field, 7000 in total, ask for 32,767,000 bytes of output.
         for (int i = 0; i < 1000; ++i) many += "%32767d";
         return many;
       }()},
      {"plain text", std::string(kMaxExpandedLength + 1, 'x')},
  };
  for (const Long& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = expand_parameterized(row.capability, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, "InvalidData");
    EXPECT_EQ(got.error().message, "parameterized string expands to more than " + limit + " bytes");
  }
}

// A delay goes only when its whole form matches. The space in "$<5 >" and the missing '>' of "$<5"
// keep those as text, while in "$$<1>$" the first and the last '$' stay and give "$$".
TEST(WithoutDelays, RemovesOnlyWellFormedDelays) {
  struct DelayRow {
    std::string_view text;
    std::string_view want;
  };
  const DelayRow rows[] = {
      {"\x1b[m\x0f$<2>", "\x1b[m\x0f"},
      {"a$<5>b$<1.5*/>c$<20/*>d$<.5>e$<3.25>f", "abcdef"},
      {"a$<>b$<x>c$<5 >d$b$<5", "a$<>b$<x>c$<5 >d$b$<5"},
      {"$$<1>$", "$$"},
      {"", ""},
  };
  for (const DelayRow& row : rows) {
    SCOPED_TRACE(std::string(row.text));
    EXPECT_EQ(without_delays(row.text), row.want);
  }
}

}  // namespace
}  // namespace test_runner
