#include "test_runner/text/xml_text.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace test_runner {
namespace {

struct Row {
  std::string_view input;
  std::string_view want;
};

std::string cdata(std::string_view bytes) {
  std::string out;
  append_cdata(out, bytes);
  return out;
}

std::string attribute(std::string_view text) {
  std::string out;
  append_xml_attribute(out, text);
  return out;
}

TEST(XmlText, CdataRule) {
  const Row rows[] = {
      // The rule's own examples.
      {"a", "<![CDATA[a]]>"},
      {"a\n", "<![CDATA[a]]>&#xA;<![CDATA[]]>"},
      {"\n\n", "<![CDATA[]]>&#xA;&#xA;<![CDATA[]]>"},
      {"]]>", "<![CDATA[]]]]><![CDATA[>]]>"},
      {"<?x", "<![CDATA[<]]><![CDATA[?x]]>"},
      {"", "<![CDATA[]]>"},
      {"\nthread 'generated_remote_tile_d2h_runs_end_to_end' (4242) panicked at "
       "crates/navo-runtime/tests/hardware_e2e:47:5:\n"
       "V410 remote D2H test runner failed with exit status: 1\n",
       "<![CDATA[]]>&#xA;<![CDATA[thread 'generated_remote_tile_d2h_runs_end_to_end' (4242) "
       "panicked at crates/navo-runtime/tests/hardware_e2e:47:5:]]>&#xA;<![CDATA[V410 remote D2H "
       "test runner failed with exit status: 1]]>&#xA;<![CDATA[]]>"},
      // Line feeds in a row leave no empty section between them; inside text they split it.
      {"a\n\n\nb", "<![CDATA[a]]>&#xA;&#xA;&#xA;<![CDATA[b]]>"},
      // Overlaps and neighbours: scans from the left, non-overlapping.
      {"]]]>", "<![CDATA[]]]]]><![CDATA[>]]>"},
      {"]]>]]>", "<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>"},
      {"<?"
       "?>",
       "<![CDATA[<]]><![CDATA[?"
       "?>]]>"},  // split: not a trigraph
      {"<]]>", "<![CDATA[<]]]]><![CDATA[>]]>"},
      {"\n]]>", "<![CDATA[]]>&#xA;<![CDATA[]]]]><![CDATA[>]]>"},
      {"<?\n", "<![CDATA[<]]><![CDATA[?]]>&#xA;<![CDATA[]]>"},
      // Tabs, markup and non-ASCII text stay inside the section.
      {"a\t<b>&amp;\t\xC3\xA9", "<![CDATA[a\t<b>&amp;\t\xC3\xA9]]>"},
      // A literal empty section in the text is broken up by step 1 and survives.
      {"<![CDATA[]]>", "<![CDATA[<![CDATA[]]]]><![CDATA[>]]>"},
      // An empty section that the text itself forms before a line feed stays: it reads back.
      {"x<![CDATA[\ny", "<![CDATA[x<![CDATA[]]>&#xA;<![CDATA[y]]>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(cdata(row.input), row.want);
  }
}

// A reader turns a carriage return inside a section into a line feed (and a CR LF pair into one
// line feed), so carriage returns are references outside the sections, as line feeds are.
TEST(XmlText, CdataWritesCarriageReturnsAsReferences) {
  const Row rows[] = {
      {"a\r\nb", "<![CDATA[a]]>&#xD;&#xA;<![CDATA[b]]>"},
      {"\r", "<![CDATA[]]>&#xD;<![CDATA[]]>"},
      {"a\rb", "<![CDATA[a]]>&#xD;<![CDATA[b]]>"},
      {"\r\r\n\n\r", "<![CDATA[]]>&#xD;&#xD;&#xA;&#xA;&#xD;<![CDATA[]]>"},
      {"progress 10%\rprogress 20%\r\n",
       "<![CDATA[progress 10%]]>&#xD;<![CDATA[progress 20%]]>&#xD;&#xA;<![CDATA[]]>"},
      {"]]>\r<?", "<![CDATA[]]]]><![CDATA[>]]>&#xD;<![CDATA[<]]><![CDATA[?]]>"},
      {"\xFF\r\x1b", "<![CDATA[\xEF\xBF\xBD]]>&#xD;<![CDATA[\xEF\xBF\xBD]]>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(cdata(row.input), row.want);
  }
}

// Encoded in small pieces, the text is the same as encoded in one go, and no piece runs more
// than a few dozen bytes past its limit.
TEST(XmlText, CdataInPiecesIsTheSameText) {
  const std::string_view inputs[] = {
      "", "a", "\n\n", "a\r\nb]]><?x\xFF\xE2\x82\x1b\xEF\xBF\xBE\xF0\x90\x80\x80 tail\n",
      "\xC3\xA9\xC3\xA9\xC3\xA9]]]]>>>\r\r\r\n<<??"};
  for (const std::string_view input : inputs) {
    for (const std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
      SCOPED_TRACE(testing::Message() << input << " in steps of " << step);
      CdataEncoder encoder(input);
      std::string whole;
      std::string piece;
      bool more = true;
      while (more) {
        piece.clear();
        more = encoder.append_some(piece, step);
        EXPECT_LE(piece.size(), step + 36);
        whole += piece;
      }
      EXPECT_EQ(whole, cdata(input));
      piece.clear();
      EXPECT_FALSE(encoder.append_some(piece, step));
      EXPECT_EQ(piece, "");
    }
  }
}

TEST(XmlText, CdataReplacesCharactersXmlForbids) {
  const Row rows[] = {
      {"\x1b[31mred\x1b[0m", "<![CDATA[\xEF\xBF\xBD[31mred\xEF\xBF\xBD[0m]]>"},
      {std::string_view("\0\x01\x08\x0b\x0c\x0e\x1f", 7),
       "<![CDATA[\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "\xEF\xBF\xBD]]>"},
      // U+FFFE and U+FFFF; their neighbours U+FFFD and U+10000 are allowed.
      {"\xEF\xBF\xBE\xEF\xBF\xBF", "<![CDATA[\xEF\xBF\xBD\xEF\xBF\xBD]]>"},
      {"\xEF\xBF\xBD\xF0\x90\x80\x80", "<![CDATA[\xEF\xBF\xBD\xF0\x90\x80\x80]]>"},
      // Tab, DEL and the C1 controls are allowed characters.
      {"\t\x7f\xC2\x85", "<![CDATA[\t\x7f\xC2\x85]]>"},
      // Ill-formed UTF-8: one replacement per maximal ill-formed subsequence.
      {"\xE2\x82"
       "a\xED\xA0\x80",
       "<![CDATA[\xEF\xBF\xBD"
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD]]>"},
      // A replaced character never completes a pattern.
      {"]]\x1b>", "<![CDATA[]]\xEF\xBF\xBD>]]>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(cdata(row.input), row.want);
  }
}

TEST(XmlText, EscapesAttributeValues) {
  const Row rows[] = {
      {"generated_host_exchange_graph_runs_end_to_end",
       "generated_host_exchange_graph_runs_end_to_end"},
      {"panicked after reporting success", "panicked after reporting success"},
      {R"(a "b" & <c> 'd')", "a &quot;b&quot; &amp; &lt;c&gt; 'd'"},
      {"&amp;", "&amp;amp;"},
      {"one\ntwo\r\n\tthree", "one&#xA;two&#xD;&#xA;&#x9;three"},
      {"\x1b\x7f\xC3\xA9\xEF\xBF\xBF", "\xEF\xBF\xBD\x7f\xC3\xA9\xEF\xBF\xBD"},
      {"bad \xC0 byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(attribute(row.input), row.want);
  }
}

}  // namespace
}  // namespace test_runner
