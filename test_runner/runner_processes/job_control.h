// Job control: the test executable and its runner executables are one job of the shell that
// started them. Ctrl-Z (SIGTSTP), and SIGTTIN or SIGTTOU from the terminal, stop the runners that
// lead process groups of their own together with the test executable, and the SIGCONT of `fg` or
// `bg` resumes them with it; runners in the test executable's own group get the terminal's
// signals from the terminal itself. The time the process spends stopped is kept, so that a
// runner's time limit counts only the time the job ran. A stop signal that was ignored when the
// process started stays ignored and gets no handler.
//
// Whether a runner shares the test executable's process group is decided here too: on the
// terminal that is the session's controlling terminal, a runner stays in the job's group, so
// that it reads the terminal whenever the job is in the foreground, wherever the job was when
// the runner started.
//
// A process forked from this one (without exec) starts with the stop signals at their default
// action and its own stopped time of 0. Everything here is safe on any thread; the handler makes
// async-signal-safe calls only.
#pragma once

#include <chrono>

namespace test_runner {

// Installs the handler for SIGTSTP, SIGTTIN and SIGTTOU, each only when its disposition is not
// "ignore": only a run whose tests start runners needs it, so the run loop calls it on the main
// thread before the first test body starts (the cancellation's watcher, which blocks every
// signal, may run already). Later calls do nothing. Never fails.
void install_job_control_handlers();

// Whether `signal` is one that install_job_control_handlers gave a handler. A new child resets
// these to their defaults before it unblocks signals.
bool is_stop_signal_handled(int signal);

// The time this process has spent stopped by a stop signal so far (a stop under way counts up to
// now). Async-signal-safe.
std::chrono::nanoseconds stopped_time();

// Whether a runner executable started now stays in this process's group: descriptor 0 is the
// terminal that controls this process's session. Otherwise it leads a group of its own.
bool runner_shares_terminal_job();

}  // namespace test_runner
