#include "signals.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "vandrik/os/clock.h"
#include "vandrik/os/signals.h"
#include "vandrik/os/syserror.h"

namespace vandrik::relay {

namespace {

// Takes what the signalfd holds; true if it held a signal.
bool takeSignals(int fd) {
  bool any = false;
  signalfd_siginfo info;
  while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
  return any;
}

void nothing(int) {}

}  // namespace

error watchSignals(signalWatcher& w) {
  const sigset_t set = os::signalSet({SIGINT, SIGTERM});
  // A handler, although it never runs while the signals are blocked: a
  // signal whose action is "ignore" (as a shell leaves it for background
  // jobs) would be discarded instead of reaching the signalfd.
  struct sigaction action {};
  action.sa_handler = nothing;
  sigemptyset(&action.sa_mask);
  if (sigprocmask(SIG_BLOCK, &set, &w.previousMask) != 0) {
    return errorf("watch signals: {}", wrap(os::systemError(errno)));
  }
  w.fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (w.fd < 0) {
    const int e = errno;
    sigprocmask(SIG_SETMASK, &w.previousMask, nullptr);
    return errorf("watch signals: {}", wrap(os::systemError(e)));
  }
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  w.cancelled = false;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  w.pipeIgnored = sigaction(SIGPIPE, &ignore, &w.previousPipe) == 0;
  return {};
}

void releaseSignals(signalWatcher& w) {
  if (w.fd < 0) return;
  // Pending signals belong to the run: taken here, they cannot end the
  // process at the unblock below, before the restore has run.
  if (takeSignals(w.fd)) w.cancelled = true;
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  sigaction(SIGINT, &defaults, nullptr);
  sigaction(SIGTERM, &defaults, nullptr);
  ::close(w.fd);
  w.fd = -1;
  sigprocmask(SIG_SETMASK, &w.previousMask, nullptr);
}

void releasePipeSignal(signalWatcher& w) {
  if (!w.pipeIgnored) return;
  sigaction(SIGPIPE, &w.previousPipe, nullptr);
  w.pipeIgnored = false;
}

bool waitForStep(signalWatcher& w, std::chrono::nanoseconds delay) {
  if (w.cancelled) return false;
  const os::deadline end = os::deadlineAfter(delay);
  for (;;) {
    const timespec wait = os::timeLeft(end);
    pollfd p{w.fd, POLLIN, 0};
    const int ready = ppoll(&p, 1, &wait, nullptr);
    if (ready > 0 && takeSignals(w.fd)) {
      w.cancelled = true;
      return false;
    }
    if (ready == 0) return true;
    if (ready < 0 && errno != EINTR) {
      // The pause cannot wait on the signals any more; let the time pass
      // all the same, so the relays are never switched faster than asked.
      std::this_thread::sleep_until(end);
      return true;
    }
  }
}

}  // namespace vandrik::relay
