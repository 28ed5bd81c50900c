// The help that -h and --help print, generated from the option table. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_runner/command_line/option_table.h"

namespace test_runner {

// The whole help: the usage line naming `program` ("..." when there is none), the Options block
// and the trailer ending with the test attributes. Every line ends with a line feed.
std::string help_text(std::optional<std::string_view> program);

// The help entry of `option`, without a final line end: its head ("    -q, --quiet", " --skip
// FILTER"), then the packed description at column 24, on the head's line when the head is
// shorter than 24 characters, else from the next line on.
std::string option_help_entry(const OptionSpec& option);

// The lines that `description` becomes: trimmed, cut at its line feeds, each line's words
// packed greedily with single spaces into lines of at most `width` characters (a longer word
// stands alone); a line without words gives none.
std::vector<std::string> pack_description(std::string_view description, std::size_t width);

}  // namespace test_runner
