// The signal watcher of `sequence`: SIGINT, SIGTERM and SIGHUP as a
// cancellation for a span of time, and the pause that races it.
//
// While the watcher is armed, the signals are blocked and read from a
// signalfd: the first one raises `cancelled` (one way: it is never
// lowered), later ones are absorbed. No handler code ever runs, so there
// is no global state and nothing to make async-signal-safe. A pause
// (`waitForStep`) polls that descriptor with the step's deadline, so a
// signal ends a pause under way at once, and a pause that starts after
// the cancellation returns false at once.
//
// SIGINT and SIGTERM are watched whatever their action was, even "ignore"
// (a shell starts background jobs so): stopping the run still puts the
// relays back. SIGHUP is watched unless it was ignored when arming: a run
// started under nohup asked to survive a hang-up, and so it does, running
// to its end.
//
// Releasing drains what is still pending (a signal that came at the last
// moment must not end the process at the unblock, before the restore has
// run), then puts back what the process had before arming, for every
// signal watched: its action (default, ignored or a handler) and the
// signal mask. From then on a signal does what it did before the run, by
// default ending the process.
//
// SIGPIPE is not the watcher's business: main ignores it for the whole
// process.
//
//   signalWatcher watcher;
//   if (error err = watchSignals(watcher)) return err;
//   ... if (!waitForStep(watcher, delay)) return newError("sequence interrupted");
//   releaseSignals(watcher);
//   ... the restore ...
#pragma once

#include <signal.h>

#include <array>
#include <chrono>
#include <cstddef>

#include "vandrik/error.h"

namespace vandrik::os {

// A signal taken over while armed, and the action it had before.
struct watchedSignal {
  int number = 0;
  struct sigaction previous {};
};

struct signalWatcher {
  int fd = -1;             // signalfd of the watched signals while armed
  bool cancelled = false;  // a signal came; stays raised
  sigset_t previousMask{};
  std::array<watchedSignal, 3> watched{};
  size_t watchedCount = 0;
};

// Subscribes to SIGINT, SIGTERM and (unless it is ignored) SIGHUP. On
// failure nothing has changed.
error watchSignals(signalWatcher& w);

// Ends the subscription: drains pending signals, puts back each watched
// signal's previous action and the signal mask. Safe to call on an unarmed
// watcher.
void releaseSignals(signalWatcher& w);

// Waits `delay` on the monotonic clock: true when it elapsed, false when
// the cancellation is (or becomes) raised.
bool waitForStep(signalWatcher& w, std::chrono::nanoseconds delay);

}  // namespace vandrik::os
