/*
 * Delivers a signal by its default action, which is installed before the unblocking so that an
 * instance already pending cannot reach the old handler.
 */
#include "test_runner/platform/signal_action.h"

#include <pthread.h>
#include <signal.h>

namespace test_runner {

void raise_by_default_action(int signal) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signal, &default_action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  ::raise(signal);
}

}  // namespace test_runner
