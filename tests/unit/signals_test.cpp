// The signal watcher of sequence, in this very process: SIGINT, SIGTERM and
// SIGHUP become a cancellation while it is armed, and get back after it
// what they had before.
#include "vandrik/os/watcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "vandrik/os/signals.h"

namespace vandrik::os {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// The action of sig now.
sighandler_t actionOf(int sig) {
  struct sigaction now {};
  EXPECT_EQ(sigaction(sig, nullptr, &now), 0);
  return now.sa_handler;
}

bool blocked(int sig) {
  sigset_t mask;
  EXPECT_EQ(sigprocmask(SIG_BLOCK, nullptr, &mask), 0);
  return sigismember(&mask, sig) == 1;
}

// After release: the default action, and not blocked.
void expectDefault(int sig) {
  EXPECT_EQ(actionOf(sig), SIG_DFL) << sig;
  EXPECT_FALSE(blocked(sig)) << sig;
}

// Sets the action of sig to handler; returns the one it had.
struct sigaction setAction(int sig, sighandler_t handler) {
  struct sigaction action {}, previous{};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  EXPECT_EQ(sigaction(sig, &action, &previous), 0);
  return previous;
}

TEST(SignalWatcher, APauseElapsesWhenNoSignalComes) {
  signalWatcher w;
  ASSERT_FALSE(watchSignals(w));
  const auto start = clock::now();
  EXPECT_TRUE(waitForStep(w, 60ms));
  EXPECT_GE(clock::now() - start, 60ms);
  releaseSignals(w);
  EXPECT_FALSE(w.cancelled);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) expectDefault(sig);
}

TEST(SignalWatcher, TheFirstSignalEndsAPauseUnderWayAndEveryLaterPause) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    signalWatcher w;
    ASSERT_FALSE(watchSignals(w));
    // Made after arming, so this thread blocks the signals too and the
    // process-wide signal waits for the watcher.
    std::thread sender([sig] {
      std::this_thread::sleep_for(50ms);
      kill(getpid(), sig);
    });
    const auto start = clock::now();
    EXPECT_FALSE(waitForStep(w, 30s));
    sender.join();
    EXPECT_LT(clock::now() - start, 10s) << "generous: the signal came after 50 ms";
    EXPECT_TRUE(w.cancelled);
    // A later signal is absorbed; a pause after the cancellation ends at once.
    kill(getpid(), sig);
    const auto again = clock::now();
    EXPECT_FALSE(waitForStep(w, 30s));
    EXPECT_LT(clock::now() - again, 10s);
    releaseSignals(w);
    expectDefault(sig);
  }
}

TEST(SignalWatcher, SignalsPendingAtTheReleaseDoNotEndTheProcess) {
  signalWatcher w;
  ASSERT_FALSE(watchSignals(w));
  // They arrive while no pause is under way (during a write, say).
  kill(getpid(), SIGINT);
  kill(getpid(), SIGTERM);
  kill(getpid(), SIGHUP);
  releaseSignals(w);  // without the drain, this process would end here
  EXPECT_TRUE(w.cancelled);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) expectDefault(sig);
}

void noteOnly(int) {}

// Whatever each signal had before arming comes back at the release: an
// action ignored (a shell's background job: SIGINT) stays ignored for the
// restore, a handler stays that handler, a blocked signal stays blocked.
// SIGINT and SIGTERM are caught while armed even when ignored before.
TEST(SignalWatcher, TheReleasePutsBackWhatEachSignalHadBeforeArming) {
  struct row {
    int sig;
    sighandler_t before;
    bool blockedBefore;
  };
  const row rows[] = {
      {SIGINT, SIG_IGN, false},  {SIGTERM, SIG_IGN, false}, {SIGINT, noteOnly, false},
      {SIGTERM, noteOnly, true}, {SIGHUP, noteOnly, false}, {SIGHUP, SIG_DFL, true},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("{} blocked={}", strsignal(c.sig), c.blockedBefore));
    const struct sigaction previous = setAction(c.sig, c.before);
    const sigset_t one = os::signalSet({c.sig});
    sigset_t previousMask;
    ASSERT_EQ(sigprocmask(c.blockedBefore ? SIG_BLOCK : SIG_UNBLOCK, &one, &previousMask), 0);

    signalWatcher w;
    ASSERT_FALSE(watchSignals(w));
    kill(getpid(), c.sig);
    EXPECT_FALSE(waitForStep(w, 30s)) << "caught while armed, whatever its action was";
    releaseSignals(w);
    EXPECT_EQ(actionOf(c.sig), c.before);
    EXPECT_EQ(blocked(c.sig), c.blockedBefore);

    sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    sigaction(c.sig, &previous, nullptr);
  }
}

TEST(SignalWatcher, AHangUpIgnoredBeforeArmingStaysIgnored) {
  // As under nohup: the run was asked to survive a hang-up, so it goes on.
  const struct sigaction previous = setAction(SIGHUP, SIG_IGN);
  signalWatcher w;
  ASSERT_FALSE(watchSignals(w));
  EXPECT_EQ(actionOf(SIGHUP), SIG_IGN);
  EXPECT_FALSE(blocked(SIGHUP));
  kill(getpid(), SIGHUP);
  EXPECT_TRUE(waitForStep(w, 60ms)) << "a hang-up must not stop the pause";
  EXPECT_FALSE(w.cancelled);
  // The other two are watched all the same.
  kill(getpid(), SIGTERM);
  EXPECT_FALSE(waitForStep(w, 30s));
  releaseSignals(w);
  EXPECT_EQ(actionOf(SIGHUP), SIG_IGN);
  expectDefault(SIGTERM);
  sigaction(SIGHUP, &previous, nullptr);
}

}  // namespace
}  // namespace vandrik::os
