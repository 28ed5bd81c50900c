// Code addresses of this process as function names and source lines, read from the debug
// information and the symbol table of the executable itself (/proc/self/exe).
//
// One process-wide symbolizer serves every thread. Nothing of it exists until the first address
// is resolved: then it starts one thread of its own, with a stack large enough for the debug
// information reader and the demangler whatever stack the asking thread has (a test thread may
// have as little as 16 KiB), opens the executable there and keeps it for the rest of the process.
// Callers take turns; each hands over its addresses and waits for the answer. Any thread.
// A process forked from this one (without exec) inherits no symbolizer: its first address
// starts one afresh there.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace test_runner {

// One function activation at a code address: the function that holds the code, or a function
// inlined into it.
struct SourceFrame {
  std::string function;  // demangled; empty when unknown
  std::string file;      // relative to the source root when it lies inside it; empty when unknown
  unsigned line = 0;     // 0 when unknown

  friend bool operator==(const SourceFrame&, const SourceFrame&) = default;
};

// Registers the symbolizer's fork handlers now rather than at its first use, so that they take
// their place in the one order of the process's fork handlers (see ARCHITECTURE.md): the
// symbolizer's start lock is taken last before a fork. Start-up only, before the handlers of
// the start bracket and of output capture. Never fails.
void prepare_symbolizer_for_fork();

// For each address in `pcs` (each inside an instruction, e.g. a return address minus one), the
// function activations there, innermost first: a frame for each inlined call, then the function
// that holds the code. A frame without line information still names its function from the
// symbol table. An address the executable says nothing of, such as one in a shared library, gets
// an empty list; so does every address when the executable cannot be read (stripped, or
// /proc/self/exe unreadable) or the symbolizer's thread cannot start. Never an error.
std::vector<std::vector<SourceFrame>> symbolize(std::span<const std::uintptr_t> pcs);

// `path` without the leading `root` and its slash when the file lies inside `root`, else `path`
// unchanged.
std::string_view source_relative(std::string_view path, std::string_view root);

}  // namespace test_runner
