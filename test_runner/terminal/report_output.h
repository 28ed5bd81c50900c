// ReportOutput: the one channel every report writes through. Text is collected in a pending
// buffer and handed to the sink by flush(), which every reporter operation ends with, so each
// operation reaches descriptor 1 in as few writes as possible and a partial line (a name prefix)
// is visible before the test runs. Coloured words get the terminal's own sequences. Main thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "test_runner/io_error.h"
#include "test_runner/output_sink.h"
#include "test_runner/result.h"
#include "test_runner/terminal/terminal_description.h"

namespace test_runner {

enum class Colour : std::uint8_t { Red = 1, Green = 2, Yellow = 3, Cyan = 6 };

class ReportOutput {
 public:
  // `terminal` may be absent (no description: coloured words are written plain). `colour` is the
  // colour decision; when false no sequence is ever written.
  ReportOutput(OutputSink& sink, const TerminalDescription* terminal, bool colour)
      : sink_(sink), terminal_(terminal), colour_(colour) {}

  void write(std::string_view text) { pending_ += text; }

  // Appends `text` like write(), but hands the pending text to the sink each time it reaches
  // kSpillSize bytes, so that a large text (a test's whole output) is never copied whole.
  IoResult write_spilling(std::string_view text);

  // Appends `word`, preceded by the foreground sequence of `colour` and followed by the reset
  // sequence when colour is on and a description exists. A capability string that cannot be
  // expanded is an InvalidData error. Each sequence is expanded once, on its first use, and
  // reused (its error too): the expansion depends on nothing but the description.
  IoResult write_coloured(std::string_view word, Colour colour);

  // Hands the pending text to the sink in one write; pending text is dropped on failure.
  IoResult flush();

  // Writes `line` straight to the sink, after any pending text, in the same single write.
  IoResult write_line(std::string_view line) {
    pending_ += line;
    return flush();
  }

  static constexpr std::size_t kSpillSize = std::size_t{1} << 20;

  OutputSink& sink() { return sink_; }
  bool colour() const { return colour_; }

 private:
  using Sequence = std::optional<Result<std::string, IoError>>;  // nothing until first used

  // The foreground sequence of `colour`, expanded on first use.
  const Result<std::string, IoError>& foreground(Colour colour);
  const Result<std::string, IoError>& reset();

  OutputSink& sink_;
  const TerminalDescription* terminal_;
  bool colour_;
  std::string pending_;
  std::array<Sequence, 7> foregrounds_;  // by colour number
  Sequence reset_;
};

}  // namespace test_runner
