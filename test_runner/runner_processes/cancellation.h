// Cancellation, the side of the processes: a SIGTERM, SIGINT or SIGHUP sent to the test
// executable ends its runner executables and then the process, by the signal it received (a
// shell sees 128 + n). A signal that was ignored when the process started stays ignored.
//
// The signal handler does what cannot wait: it marks the process as cancelling, sends SIGTERM to
// every running runner executable (children.h) and makes the cancellation event readable.
// Outside a run that is all there is to do, and the handler ends the process itself. During a
// run the run loop waits for the event beside its test results and owns what the cancellation
// does to the run (the tests reported cancelled, the finished report); it says when the report is
// complete (finish_cancellation). The cancellation watcher, a thread of its own with every signal
// blocked, writes a line on standard error and ends the process by the signal once the report is
// complete and every runner executable has ended; runners still alive 10 seconds after SIGTERM
// receive SIGKILL, and the process ends then whatever the report's writer is doing. A second
// cancellation signal ends the waiting, never the report: SIGKILL to the runners still alive at
// once, the report is completed (the console as far as its writes go through), and the process
// ends by the first signal, within a second whatever the console does.
//
// A process forked from this one (without exec) starts without any of it: the signals at their
// default action, nothing cancelling, no event and no watcher; a cancellation signal sent to it
// at once waits, blocked, until its default action is back.
// Everything here is safe on any thread; the handler makes async-signal-safe calls only.
#pragma once

#include <chrono>
#include <string_view>

namespace test_runner {

// How long runner executables get to end after SIGTERM before they receive SIGKILL.
inline constexpr std::chrono::seconds kCancellationGrace{10};

// Installs the handler for SIGTERM, SIGINT and SIGHUP, each only when its disposition is not
// "ignore", unblocks those signals on the calling thread, and prepares fork() (see above).
// Called when a run begins, on the main thread, before any other thread exists (a listing and
// the help leave these signals as they found them). Never fails.
void install_cancellation_handlers();

// Whether `signal` is one that install_cancellation_handlers gave a handler. A new child resets
// these to their defaults before it unblocks signals.
bool is_cancellation_signal_handled(int signal);

// Starts the cancellation watcher and makes the cancellation event (once per process; later
// calls do nothing). Called when a run starts, on the thread that drives it. Without a watcher
// (it could not start) a cancellation ends the process from the handler, as outside a run.
void start_cancellation_watch();

// A descriptor that becomes readable once a cancellation has begun (its runner executables have
// received SIGTERM) and stays readable; -1 without a watcher. Only waited on, never read.
int cancellation_event_fd();

// A descriptor that becomes readable at a second cancellation signal and stays readable (-1
// without a watcher), and whether that signal came: the run loop then completes the report
// without waiting for anything else. Only waited on, never read.
int cancellation_hurry_fd();
bool cancellation_hurried();

// Called when a runner executable was ended by `signal`, which this process did not send it:
// when that is a cancellation signal, waits (a quarter of a second at most) until the
// cancellation it starts has reached the runners, since the same signal reaches this process
// too when it was sent to the group (Ctrl-C on the terminal) or to the whole job (Slurm, a
// control group). A runner ended so is then cancelled with the run.
void await_cancellation_by(int signal);

// Brackets a write to standard output (one thread at a time, under the output lock). During a
// cancellation the watcher cuts short a write that has not returned for a while (a reader that
// stopped reading, a stopped terminal): it interrupts the writing thread with a signal of its
// own until the write returns, and console_write_cut() says so, so that the writer gives up the
// console and the other reports are completed (write_all's `give_up`).
void begin_console_write();
void end_console_write();
bool console_write_cut();

// The signal of the cancellation under way once its runner executables have received SIGTERM
// (when the event is readable), or 0.
int cancellation_signal();

// "SIGTERM", "SIGINT" or "SIGHUP" for a cancellation signal.
std::string_view cancellation_signal_name(int signal);

// The calling thread drives the run and writes its report: a cancellation never parks it in
// forget_runner or in a start (its report is still to be written).
void mark_report_thread();
bool is_report_thread();

// Enters the start bracket of a runner executable (begin_spawn, children.h): false when a
// cancellation has begun, and then no runner may be started (and the caller parks unless it is
// the report thread, see park_for_cancellation). The bracket ends with end_spawn.
bool begin_runner_start();

// Adds a started runner executable to the children that a cancellation signals, with whether it
// leads a process group of its own (then every signal for it goes to the group); when a
// cancellation has begun, it receives SIGTERM at once. Never fails; a runner that cannot be
// added for want of memory is still ended by its parent-death signal.
void register_runner(int pid, bool own_group);

// Removes a runner executable that has ended but is not yet reaped, and says whether its thread
// may reap it and go on. False when the cancellation found it running and sent it SIGTERM: the
// caller then parks (see park_for_cancellation), but on the report thread, so that the pid stays
// valid for the cancellation's walks and no result of a cancelled runner reaches a report. A
// runner that had ended before the cancellation reached it keeps its result (true), once no
// walk of the cancellation holds its pid any more. False too once the process is ending by its
// exit status (begin_exit): nobody takes the result any more.
[[nodiscard]] bool forget_runner(int pid);

// Says that the report of the cancelled run is complete and leaves the rest to the watcher,
// which ends the process by the signal once every runner executable has ended. Does not return.
[[noreturn]] void finish_cancellation();

// Marks the process as ending by its own exit status; from then on a cancellation signal does
// nothing. When a cancellation has already begun it does not return: the process ends by the
// signal instead (see finish_cancellation).
void begin_exit();

// Blocks the calling thread until a cancellation under way ends the process.
[[noreturn]] void park_for_cancellation();

}  // namespace test_runner
