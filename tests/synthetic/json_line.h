// Reads one line of the JSON event stream as a flat object: every value a string, a number or
// true/false. A line that is not exactly one such object (two lines run together, a line cut
// short, foreign text inside it) reads as nothing. Pure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace synthetic_test {

// Field name to value: strings unescaped, numbers and true/false as written.
using JsonFields = std::map<std::string, std::string, std::less<>>;

// `line` may end with one line feed.
std::optional<JsonFields> read_json_line(std::string_view line);

}  // namespace synthetic_test
