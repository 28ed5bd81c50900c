// Text inside the JUnit XML document, which is one line long. Pure functions; safe on any thread.
//
// XML 1.0 forbids the control characters other than tab, line feed and carriage return, and
// U+FFFE and U+FFFF, everywhere, CDATA sections included: one of them (say the ESC of a coloured
// message) would make the whole document ill-formed. Both functions write each such character,
// and each ill-formed UTF-8 sequence, as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace test_runner {

// Appends captured output by the CDATA rule. The bytes are decoded as UTF-8 (each maximal
// ill-formed subsequence becomes one U+FFFD), forbidden characters become U+FFFD, and then, in
// this order, each step scanning the whole text once from the left:
//   1. every "]]>" becomes "]]]]><![CDATA[>";
//   2. every "<?" becomes "<]]><![CDATA[?";
//   3. every line feed becomes "]]>&#xA;<![CDATA[";
//   4. every empty section "<![CDATA[]]>" left between two line feeds in a row is removed (an
//      empty section spelled out by the text itself stays, so the text always reads back);
//   5. the text is wrapped in "<![CDATA[" and "]]>".
// So "a\n" gives "<![CDATA[a]]>&#xA;<![CDATA[]]>" and the result never holds a line feed.
void append_cdata(std::string& out, std::string_view bytes);

// Appends `text` as the content of a double-quoted attribute value: decoded and cleaned as
// above, then & < > " written as &amp; &lt; &gt; &quot;, and tab, line feed and carriage return
// as &#x9; &#xA; &#xD; (so a reader gets them back instead of spaces, and the line stays one).
void append_xml_attribute(std::string& out, std::string_view text);

}  // namespace test_runner
