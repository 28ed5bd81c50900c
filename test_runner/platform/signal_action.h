// Raising a signal by its default action, whatever handler the process gave it. Any thread;
// async-signal-safe.
#pragma once

namespace test_runner {

// Sets `signal`'s disposition to its default, unblocks it on the calling thread (it stays
// unblocked) and raises it there: the process ends or stops, as the signal's default action
// says, before this returns (a runtime that delivers signals late may return first).
void raise_by_default_action(int signal);

}  // namespace test_runner
