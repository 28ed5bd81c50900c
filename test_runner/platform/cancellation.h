// Cancellation: a SIGTERM, SIGINT or SIGHUP sent to the test executable while runner executables
// run ends them before the process ends. Every running runner executable receives SIGTERM, the
// ones still alive 10 seconds later receive SIGKILL, and once all have ended the process ends by
// the signal it received (a shell sees 128 + n). A signal that was ignored when the process
// started stays ignored.
//
// The signal handler reads the set of running children, so that set lives here: lock-free slots
// that spawn_process registers a child into and wait_for removes it from. Everything here is
// safe on any thread; the handler itself makes async-signal-safe calls only.
#pragma once

#include <chrono>

namespace test_runner {

// How long runner executables get to end after SIGTERM before they receive SIGKILL.
inline constexpr std::chrono::seconds kCancellationGrace{10};

// Installs the handler for SIGTERM, SIGINT and SIGHUP, each only when its disposition is not
// "ignore", and unblocks those signals on the calling thread. Start-up only, on the main
// thread, before any other thread exists. Never fails.
void install_cancellation_handlers();

// Whether `signal` is one that install_cancellation_handlers gave a handler. A new child resets
// these to their defaults before it unblocks signals.
bool is_cancellation_signal_handled(int signal);

// Brackets the start of a child on the calling thread, which blocks every signal meanwhile.
// begin_spawn returns false when a cancellation has begun: then no child may be started, and the
// caller goes no further (see park_for_cancellation). Otherwise the caller registers the child it
// started, if any, and calls end_spawn.
bool begin_spawn();
void end_spawn();

// Adds a started child to the set the cancellation signals. Never fails; a child that cannot be
// added for want of memory is still ended by its parent-death signal.
void register_child(int pid);

// Removes a child that has ended but is not yet reaped. When a cancellation has begun it does
// not return (see park_for_cancellation), so that the pid stays valid for the handler and no
// result of a cancelled child reaches a report.
void forget_child(int pid);

// Marks the process as ending by its own exit status; from then on a cancellation signal does
// nothing. When a cancellation has already begun it does not return: the process ends by the
// signal instead.
void begin_exit();

// Blocks the calling thread until a cancellation under way ends the process.
[[noreturn]] void park_for_cancellation();

}  // namespace test_runner
