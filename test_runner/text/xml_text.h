// Text inside the JUnit XML document, which is one line long. Pure functions; safe on any thread.
//
// XML 1.0 forbids the control characters other than tab, line feed and carriage return, and
// U+FFFE and U+FFFF, everywhere, CDATA sections included: one of them (say the ESC of a coloured
// message) would make the whole document ill-formed. Both functions write each such character,
// and each ill-formed UTF-8 sequence, as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace test_runner {

// Captured output by the CDATA rule, encoded in pieces of bounded size so that a large output
// never has a whole encoded copy. The bytes are decoded as UTF-8 (each maximal ill-formed
// subsequence becomes one U+FFFD), forbidden characters become U+FFFD, and then, in this order,
// each step scanning the whole text once from the left:
//   1. every "]]>" becomes "]]]]><![CDATA[>";
//   2. every "<?" becomes "<]]><![CDATA[?";
//   3. every line feed becomes "]]>&#xA;<![CDATA[" and every carriage return
//      "]]>&#xD;<![CDATA[": a reader would turn a carriage return inside a section into a line
//      feed, a reference it reads back as it is;
//   4. every empty section "<![CDATA[]]>" left between two line breaks in a row is removed (an
//      empty section spelled out by the text itself stays, so the text always reads back);
//   5. the text is wrapped in "<![CDATA[" and "]]>".
// So "a\n" gives "<![CDATA[a]]>&#xA;<![CDATA[]]>", "a\r\nb" gives
// "<![CDATA[a]]>&#xD;&#xA;<![CDATA[b]]>", and the result never holds a line break.
// The encoder reads `bytes`, which must outlive it. One thread at a time.
class CdataEncoder {
 public:
  explicit CdataEncoder(std::string_view bytes) : rest_(bytes) {}

  // Appends the next part of the encoding to `out`, stopping soon after `out` holds `limit`
  // bytes or more (a few bytes past it at most). Returns false once the whole encoding,
  // closing "]]>" included, has been appended; later calls append nothing.
  bool append_some(std::string& out, std::size_t limit);

 private:
  std::string_view rest_;   // the bytes not yet encoded
  bool started_ = false;    // the opening "<![CDATA[" is written
  bool in_section_ = true;  // no line break since the last section was opened
  bool finished_ = false;   // the closing "]]>" is written
};

// Appends the whole of `bytes` by the CDATA rule (CdataEncoder in one go).
void append_cdata(std::string& out, std::string_view bytes);

// Appends `text` as the content of a double-quoted attribute value: decoded and cleaned as
// above, then & < > " written as &amp; &lt; &gt; &quot;, and tab, line feed and carriage return
// as &#x9; &#xA; &#xD; (so a reader gets them back instead of spaces, and the line stays one).
void append_xml_attribute(std::string& out, std::string_view text);

}  // namespace test_runner
