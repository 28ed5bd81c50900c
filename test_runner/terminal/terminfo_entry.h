// Reading compiled terminfo entries: the legacy layout (magic 0432, 16-bit numbers) and the
// extended-number layout (magic 01036, 32-bit numbers), each optionally followed by the
// extended-capabilities section with user-defined names. Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string_view>

#include "test_runner/terminal/terminal_description.h"

namespace test_runner {

// The description stored in `bytes`, or nothing when they are not a well-formed entry: a wrong
// magic number, a negative count, a section or string that runs past its end, an illegal value
// (a string offset or number below -2, a boolean other than 0, 1 or -2), or an extended section
// that does not fit. Absent (-1) and cancelled (-2) capabilities are left out of the maps;
// values beyond the standard names are ignored. Never reads outside `bytes`.
std::optional<TerminalDescription> parse_terminfo_entry(std::string_view bytes);

}  // namespace test_runner
