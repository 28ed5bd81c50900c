// What a runner executable leaves behind when it ends: the processes it started that still run.
// Those in its process group (when it leads one) are ended as soon as it has been reaped, before
// its test goes on. Those that left the group (a daemon that called setsid) or never had one of
// their own (a runner in the test executable's group, see job_control.h) come back to this
// process as orphans once their parent has ended: the process is the reaper of its descendants'
// orphans (a child subreaper) from the first runner on, and ends them when no runner runs any
// more, at the latest when the run ends.
//
// A process forked from this one (without exec) is no reaper of orphans; the adopted orphans it
// inherits a list of are not its children. Everything here is safe on any thread.
#pragma once

#include <chrono>

namespace test_runner {

// Makes this process the reaper of its descendants' orphans, once; later calls do nothing.
void adopt_runner_orphans();

// After the runner `leader`, which led a process group of its own, has been reaped: what is left
// in that group receives SIGTERM (and SIGCONT, so that a stopped process acts on it), then
// SIGKILL when it is still there after `grace`, at once when a cancellation is under way.
// Orphans of the group that came to this process are reaped meanwhile. Returns when the group is
// empty. Costs one kill() when nothing is left.
void end_group_leftovers(int leader, std::chrono::nanoseconds grace);

// The orphans that came to this process and are no registered runner executable: each receives
// SIGTERM (and SIGCONT), then SIGKILL when it is still running after `grace`; all are reaped.
// Returns once they have ended. Nothing when the system does not list this process's children.
void end_adopted_orphans(std::chrono::nanoseconds grace);

// Sends `signal` to each adopted orphan that is no registered runner executable, without
// waiting; SIGKILL reaps them too. For the end of a cancelled run.
void signal_adopted_orphans(int signal);

}  // namespace test_runner
