// Cancellation: a SIGTERM, SIGINT or SIGHUP sent to the test executable ends its runner
// executables and then the process, by the signal it received (a shell sees 128 + n). A signal
// that was ignored when the process started stays ignored.
//
// The signal handler does what cannot wait: it marks the process as cancelling and sends SIGTERM
// to every running runner executable. Outside a run that is all there is to do, and the handler
// ends the process itself. During a run the rest is ordinary code: the cancellation watcher, a
// thread of its own with every signal blocked, wakes the run loop (its listener), writes a line
// on standard error, and ends the process by the signal once the run's report is complete and
// every runner executable has ended; runners still alive 10 seconds after SIGTERM receive
// SIGKILL, and the process ends then whatever the report's writer is doing.
//
// The set of running children lives here: lock-free slots that spawn_process registers a child
// into and wait_for removes it from, read by the handler. A process forked from this one (without
// exec) starts without any of it: the signals at their default action, no children, no watcher.
// Everything here is safe on any thread; the handler makes async-signal-safe calls only.
#pragma once

#include <chrono>
#include <string_view>

namespace test_runner {

// How long runner executables get to end after SIGTERM before they receive SIGKILL.
inline constexpr std::chrono::seconds kCancellationGrace{10};

// Installs the handler for SIGTERM, SIGINT and SIGHUP, each only when its disposition is not
// "ignore", unblocks those signals on the calling thread, and prepares fork() (see above).
// Start-up only, on the main thread, before any other thread exists. Never fails.
void install_cancellation_handlers();

// Whether `signal` is one that install_cancellation_handlers gave a handler. A new child resets
// these to their defaults before it unblocks signals.
bool is_cancellation_signal_handled(int signal);

// Starts the cancellation watcher (once per process; later calls do nothing). Called when a run
// starts, on the thread that drives it. Without a watcher (it could not start) a cancellation
// ends the process from the handler, as outside a run.
void start_cancellation_watch();

// The run loop's listener: `wake(context)` is called on the watcher's thread once a
// cancellation begins (after the runners received SIGTERM), or at once when one has already
// begun. Null clears it; after the call returns, the previous listener is not called any more.
void set_cancellation_listener(void (*wake)(void*), void* context);

// The signal of the cancellation under way, or 0 when none is.
int cancellation_signal();

// "SIGTERM", "SIGINT" or "SIGHUP" for a cancellation signal.
std::string_view cancellation_signal_name(int signal);

// The calling thread drives the run and writes its report: a cancellation never parks it in
// forget_child (its report is still to be written).
void mark_report_thread();
bool is_report_thread();

// Says that the report of the cancelled run is complete and leaves the rest to the watcher,
// which ends the process by the signal once every runner executable has ended. Does not return.
[[noreturn]] void finish_cancellation();

// Brackets the start of a child on the calling thread, which blocks every signal meanwhile.
// begin_spawn returns false when a cancellation has begun: then no child may be started, and the
// caller goes no further (see park_for_cancellation). Otherwise the caller may create descriptors
// for the start (no fork() of another thread copies them until end_spawn), registers the child
// it started, if any, and calls end_spawn.
bool begin_spawn();
void end_spawn();

// Whether the calling thread is between begin_spawn and end_spawn.
bool is_spawning_on_this_thread();

// Waits until no start of a child is under way, for `limit` at most (starts take as long as an
// exec).
void await_spawns(std::chrono::nanoseconds limit);

// Adds a started child to the set the cancellation signals; when a cancellation has begun, the
// child receives SIGTERM at once. Never fails; a child that cannot be added for want of memory
// is still ended by its parent-death signal.
void register_child(int pid);

// Removes a child that has ended but is not yet reaped. When a cancellation has begun it does
// not return (see park_for_cancellation), but on the report thread, so that the pid stays valid
// for the handler and no result of a cancelled child reaches a report.
void forget_child(int pid);

// Marks the process as ending by its own exit status; from then on a cancellation signal does
// nothing. When a cancellation has already begun it does not return: the process ends by the
// signal instead (see finish_cancellation).
void begin_exit();

// Blocks the calling thread until a cancellation under way ends the process.
[[noreturn]] void park_for_cancellation();

}  // namespace test_runner
