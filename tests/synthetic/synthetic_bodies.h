// The bodies of the synthetic registry: generated tests that pass, fail, print through the
// captured C++ streams from their own thread and from threads they start, launch runner
// executables that exit, are killed or are missing, or raise where nothing can catch it.
//
// A body learns which generated test it is from its thread's name ("{kind}_{index}"); on the
// calling-thread fallback, where the thread is "main", it acts as index 0. Settings come from
// SyntheticSettings, fixed before the run starts and read-only afterwards. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "test_runner/registry_types.h"

namespace synthetic {

struct SyntheticSettings {
  std::size_t print_bytes = 4096;  // what each printing test writes in total
  std::size_t print_threads = 4;   // threads each "threads" test starts
  std::size_t child_sleep_ms = 0;  // how long each launched runner executable sleeps first
  std::size_t fork_ms = 0;         // the wait of "forksignal", the forking time of "forkhold"
  std::size_t spawns = 100;        // runner executables each "spawnloop" test launches
};

// Fixed once by main before the run; the bodies read it.
SyntheticSettings& settings();

// The line every printing test writes as its `seq`-th line from thread `thread` (0 for the
// body's own thread), exactly kLineBytes long: "{name} {thread} {seq} " padded with '.' and a
// line feed. Tests of the runner rebuild it to check that output landed where it belongs.
inline constexpr std::size_t kLineBytes = 64;
std::string print_line(std::string_view name, std::size_t thread, std::size_t seq);

// How many lines a printing test writes per thread for `bytes` in total over `threads` threads.
std::size_t lines_per_thread(std::size_t bytes, std::size_t threads);

// The failure message of a generated test that fails on purpose.
std::string failure_message(std::string_view name);

// The body of a kind, or null for an unknown kind. Kinds:
//   pass             returns success
//   fail             raises failure_message(name)
//   foreign          throws a std::runtime_error naming the test
//   print            prints settings().print_bytes in print_line()s on its own thread, cycling
//                    std::cout, std::cerr and std::clog, then passes
//   printfail        prints like print, then raises failure_message(name)
//   threads          starts settings().print_threads threads that print their share at once, joins
//                    them, then passes
//   child            launches the fake runner; by index % 4 it exits 0, exits with index % 100 + 1,
//                    is killed by SIGKILL or SIGTERM (alternately), or is missing
//   block            waits until standard input reaches end of file, then passes
//   raiseonthread    prints one line, then raises on a thread it starts (an uncatchable failure)
//   printraise       prints like print, then raises on a thread it starts
//   lateprint        returns at once; a thread it leaves behind waits until standard input ends,
//                    then prints settings().print_bytes and writes "late printing done" to
//                    descriptor 2
//   waitfile         waits until the file SYNTHETIC_RELEASE_FILE names exists, then passes
//   fork             starts a thread that prints fork_printer_line()s through std::cout and
//                    forks kForkChildren children one after another, each while that thread is
//                    in the middle of a burst of kForkPrinterBurst lines; then it stops the
//                    thread, prints "{name} forked {kForkChildren} children\n" and passes.
//                    Each child prints fork_child_line() through std::cout and through std::cerr,
//                    raises a failure ("raised in fork child {child} of {name}", at
//                    synthetic_bodies.cc:5:1), catches it and ends with _exit(0). A child that
//                    has not ended after kForkChildSeconds is killed, and the test fails ("fork
//                    child {child} of {name} hung"), as it does when a child ends otherwise.
//   forkbacktrace    raises and catches a failure, then forks a child that raises a failure
//                    ("raised in the fork child of {name}", at synthetic_bodies.cc:8:1),
//                    catches it and ends with _exit(0); fails when the child does not end so
//                    within kForkChildSeconds
//   forksignal       after settings().fork_ms, forks a helper that pauses, sends it
//                    SIGTERM and passes when SIGTERM ended it
//   forkhold         for settings().fork_ms, forks a helper every 5 ms that keeps every
//                    descriptor it inherited (but 0 to 2) until the test executable ends; passes
//   spawnloop        launches the fake runner settings().spawns times, one after another, each
//                    exiting 0 at once; passes
//   terminate        prints "{name} before terminate\n" through std::cout, then lets a joinable
//                    std::thread be destroyed: std::terminate without an active exception
test_runner::TestBody body_of(std::string_view kind);

// The "fork" test's children and the line child `child` of `name` prints through `stream`
// ("std::cout" or "std::cerr"): "fork child {child} of {name} on {stream}\n".
inline constexpr std::size_t kForkChildren = 50;
inline constexpr int kForkChildSeconds = 20;
inline constexpr std::size_t kForkPrinterBurst = 1024;
// The printing thread's `seq`-th line: "{name} printer {seq}\n".
std::string fork_printer_line(std::string_view name, std::size_t seq);
std::string fork_child_line(std::string_view name, std::size_t child, std::string_view stream);

// The exit code, signal or missing executable the "child" test of `index` gets.
struct ChildPlan {
  int exit_code = 0;  // when no signal
  int signal = 0;
  bool missing = false;
};
ChildPlan child_plan(std::size_t index);

}  // namespace synthetic
