#include "watcher.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "vandrik/os/clock.h"
#include "vandrik/os/syserror.h"
#include "vandrik/os/write.h"

namespace vandrik::os {

namespace {

// Takes what the signalfd holds; true if it held a signal.
bool takeSignals(int fd) {
  bool any = false;
  signalfd_siginfo info;
  while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
  return any;
}

void nothing(int) {}

// A run started under nohup asked to survive a hang-up: its SIGHUP stays
// ignored, and the run goes on to its end.
bool leftAlone(int sig, const struct sigaction& previous) {
  return sig == SIGHUP && !(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN;
}

}  // namespace

error watchSignals(signalWatcher& w) {
  w.watchedCount = 0;
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous {};
    if (sigaction(sig, nullptr, &previous) != 0) {
      return errorf("watch signals: {}", wrap(os::systemError(errno)));
    }
    if (leftAlone(sig, previous)) continue;
    w.watched[w.watchedCount++] = watchedSignal{sig, previous};
    sigaddset(&set, sig);
  }
  // A handler, although it never runs while the signals are blocked: a
  // signal whose action is "ignore" (as a shell leaves SIGINT for
  // background jobs) would be discarded instead of reaching the signalfd.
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
  for (size_t i = 0; i < w.watchedCount; ++i) sigaction(w.watched[i].number, &action, nullptr);
  w.cancelled = false;
  return {};
}

void releaseSignals(signalWatcher& w) {
  if (w.fd < 0) return;
  // The actions the process had before the run: a signal ignored then (a
  // background job's SIGINT) is ignored again, and cannot end the restore.
  // While still blocked, a signal set back to "ignore" is discarded, and
  // one set back to its default stays pending for the drain below.
  for (size_t i = 0; i < w.watchedCount; ++i) {
    sigaction(w.watched[i].number, &w.watched[i].previous, nullptr);
  }
  // Pending signals belong to the run: taken here, they cannot end the
  // process at the unblock below, before the restore has run.
  if (takeSignals(w.fd)) w.cancelled = true;
  ::close(w.fd);
  w.fd = -1;
  w.watchedCount = 0;
  sigprocmask(SIG_SETMASK, &w.previousMask, nullptr);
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

bool waitForRoom(signalWatcher& w, int fd) {
  if (fd < 0 || (w.fd < 0 && !w.cancelled)) return true;
  // Once cancelled, the signals no longer matter: only a look.
  if (w.cancelled) return roomNow(fd);
  for (;;) {
    pollfd p[] = {{fd, POLLOUT, 0}, {w.fd, POLLIN, 0}};
    const int ready = ppoll(p, 2, nullptr, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (p[0].revents & POLLNVAL)) return true;
    if (p[0].revents & (POLLOUT | POLLERR | POLLHUP)) return true;
    if (p[1].revents & POLLIN) {
      if (takeSignals(w.fd)) {
        w.cancelled = true;
        return roomNow(fd);
      }
      continue;
    }
    // The signalfd cannot be waited on: the line waits as without it.
    return true;
  }
}

}  // namespace vandrik::os
