// The signal watcher of `sequence`: SIGINT and SIGTERM as a cancellation
// for a span of time, the pause that races it, and SIGPIPE kept from
// ending the process until the relays are put back.
//
// While the watcher is armed, both signals are blocked and read from a
// signalfd: the first one raises `cancelled` (one way: it is never
// lowered), later ones are absorbed. No handler code ever runs, so there
// is no global state and nothing to make async-signal-safe. A pause
// (`waitForStep`) polls that descriptor with the step's deadline, so a
// signal ends a pause under way at once, and a pause that starts after
// the cancellation returns false at once.
//
// Releasing drains what is still pending (a signal that came at the last
// moment must not end the process at the unblock, before the restore has
// run), puts both signals back to their default action and unblocks them:
// from then on they end the process as usual.
//
// A reader that goes away (a closed pipe) must not end the process before
// the restore has run: from watchSignals until releasePipeSignal, SIGPIPE
// is ignored and a report line nobody reads is only a failed write. It
// stays ignored after releaseSignals, through the restore.
//
//   signalWatcher watcher;
//   if (error err = watchSignals(watcher)) return err;
//   ... if (!waitForStep(watcher, delay)) return newError("sequence interrupted");
//   releaseSignals(watcher);
//   ... the restore ...
//   releasePipeSignal(watcher);
#pragma once

#include <signal.h>

#include <chrono>

#include "vandrik/error.h"

namespace vandrik::relay {

struct signalWatcher {
  int fd = -1;             // signalfd of SIGINT and SIGTERM while armed
  bool cancelled = false;  // a signal came; stays raised
  sigset_t previousMask{};
  bool pipeIgnored = false;  // SIGPIPE ignored until releasePipeSignal
  struct sigaction previousPipe {};
};

// Subscribes to SIGINT and SIGTERM and ignores SIGPIPE. On failure nothing
// has changed.
error watchSignals(signalWatcher& w);

// Ends the subscription: drains pending signals, restores the default
// action and the signal mask. Safe to call on an unarmed watcher.
void releaseSignals(signalWatcher& w);

// Gives SIGPIPE back the action it had before watchSignals. Safe to call
// on an unarmed watcher.
void releasePipeSignal(signalWatcher& w);

// Waits `delay` on the monotonic clock: true when it elapsed, false when
// the cancellation is (or becomes) raised.
bool waitForStep(signalWatcher& w, std::chrono::nanoseconds delay);

}  // namespace vandrik::relay
