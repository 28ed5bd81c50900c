// The runner executables of this process that are running, and the starts of new ones under way.
//
// The set of children is lock-free slots holding pids, walked by the cancellation's signal
// handler at any moment: only async-signal-safe operations read it. A start holds the start
// bracket from before it creates descriptors for the child until it has closed the ones the child
// must not keep; fork() waits for the starts under way to leave it, so that no process forked by
// another thread holds a copy of a start's descriptors (which would keep the start waiting for as
// long as that process lives).
//
// A process forked from this one (without exec) starts with an empty set and no start under way:
// its copies of the parent's children are not its own.
// Everything here is safe on any thread.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstddef>

namespace test_runner {

// Prepares fork() as said above. Start-up only, on the main thread, before any other thread.
void prepare_children_for_fork();

// Adds a started child to the set, with whether it leads a process group of its own (then a
// signal for it goes to its whole group). False when it could not be added for want of memory:
// the child is then not in the set (its parent-death signal still ends it with this process).
bool add_child(int pid, bool own_group = false);

// What a cancellation found of a child in the set: nothing yet, that it had already ended, or that
// it was running and receives SIGTERM.
enum class ChildMark { None, Ended, Signalled };

// Marks the unmarked child `pid` in the set: false when it is not there (removed meanwhile) or
// already marked. Async-signal-safe.
bool mark_child(int pid, ChildMark mark);

// Removes a child from the set and returns its mark (None when it is not in it).
ChildMark remove_child(int pid);

// The mark of `pid` in the set (None when unmarked or not in it).
ChildMark child_mark(int pid);

// Calls `visit(pid, target, context)` for every child in the set, marked or not, where `target`
// is what kill() takes to signal it: -pid for a child that leads a process group of its own
// (its whole group: while the child is not reaped, the group's id cannot pass to another), else
// pid. Async-signal-safe when `visit` is.
void for_each_child(void (*visit)(int pid, int target, void* context), void* context);

// Whether the child `pid` has ended, without reaping it: true also when it cannot be waited for
// (it was reaped, or is no child), since there is nothing left to wait for. Async-signal-safe.
bool has_ended(int pid);

// The signal that ended the child `pid`, when it has ended by a signal and is not reaped yet;
// else 0. Async-signal-safe.
int end_signal_of(int pid);

// The signal that ended a child, as a wait reported its end (`info`); 0 when it exited.
int signal_that_ended(const siginfo_t& info);

// Whether `pid` is in the set. Async-signal-safe.
bool is_registered_child(int pid);

// The children in the set that have not ended yet. Async-signal-safe.
std::size_t count_running_children();

// Enters the start bracket on the calling thread, unless `refuse()` (asked once the start is
// counted as under way, so that one who sees no start under way after making `refuse()` true
// has seen every start that will go ahead) returns true: then it returns false and the start
// goes no further. Otherwise the caller may create descriptors for the start, then calls
// end_spawn once it has closed those the child must not keep.
bool begin_spawn(bool (*refuse)());
void end_spawn();

// Whether the calling thread is between begin_spawn and end_spawn.
bool is_spawning_on_this_thread();

// The starts under way. Async-signal-safe.
int spawns_under_way();

// Waits until no start is under way, for `limit` at most (a start takes as long as an exec).
void await_spawns(std::chrono::nanoseconds limit);

}  // namespace test_runner
