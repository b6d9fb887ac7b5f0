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
// A report line must not keep a cancellation waiting either: a reader
// that is alive but not reading would hold a plain write, with the signals
// blocked, for as long as it likes. Before each line of the armed run,
// `waitForRoom` waits for room on the descriptor and for the signals at
// once; once the cancellation is raised it only looks, and a line that
// has no room then is abandoned. The descriptor's mode is left alone: its
// open file description is the caller's too (O_NONBLOCK would change
// the caller's own writes).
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

// Before a line is written to `fd`: true to write it, false to abandon it.
// Armed, it waits (as long as it takes) until poll says `fd` has room or a
// signal raises the cancellation. Cancelled, armed or not, it looks
// without waiting: true only if there is room now. Neither armed nor
// cancelled, it is true at once, with no system call. A descriptor that
// poll cannot watch (none, or one it refuses) is true: the line is written
// as without a watcher. So is one that has an error or a hang-up to tell:
// the write then fails at once and says why.
bool waitForRoom(signalWatcher& w, int fd);

}  // namespace vandrik::os
