// The signal watcher of sequence, in this very process: SIGINT and SIGTERM
// become a cancellation while it is armed, and end a process again after.
#include "vandrik/relay/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <thread>

namespace vandrik::relay {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// After release: the default action, and not blocked.
void expectDefault(int sig) {
  struct sigaction now {};
  ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL) << sig;
  sigset_t mask;
  ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_EQ(sigismember(&mask, sig), 0) << sig;
}

TEST(SignalWatcher, APauseElapsesWhenNoSignalComes) {
  signalWatcher w;
  ASSERT_FALSE(watchSignals(w));
  const auto start = clock::now();
  EXPECT_TRUE(waitForStep(w, 60ms));
  EXPECT_GE(clock::now() - start, 60ms);
  releaseSignals(w);
  EXPECT_FALSE(w.cancelled);
  expectDefault(SIGINT);
  expectDefault(SIGTERM);
}

TEST(SignalWatcher, TheFirstSignalEndsAPauseUnderWayAndEveryLaterPause) {
  for (const int sig : {SIGINT, SIGTERM}) {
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
  // Both arrive while no pause is under way (during a write, say).
  kill(getpid(), SIGINT);
  kill(getpid(), SIGTERM);
  releaseSignals(w);  // without the drain, this process would end here
  EXPECT_TRUE(w.cancelled);
  expectDefault(SIGINT);
  expectDefault(SIGTERM);
}

// Sets the action of sig to handler; returns the one it had.
struct sigaction setAction(int sig, sighandler_t handler) {
  struct sigaction action {}, previous{};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  EXPECT_EQ(sigaction(sig, &action, &previous), 0);
  return previous;
}

TEST(SignalWatcher, ASignalIgnoredBeforeArmingIsStillCaught) {
  // A shell starts background jobs with SIGINT ignored.
  const struct sigaction previous = setAction(SIGINT, SIG_IGN);
  signalWatcher w;
  ASSERT_FALSE(watchSignals(w));
  kill(getpid(), SIGINT);
  EXPECT_FALSE(waitForStep(w, 30s));
  releaseSignals(w);
  expectDefault(SIGINT);
  sigaction(SIGINT, &previous, nullptr);
}

void noteOnly(int) {}

sighandler_t pipeAction() {
  struct sigaction now {};
  EXPECT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
  return now.sa_handler;
}

TEST(SignalWatcher, AClosedPipeIsOnlyAFailedWriteUntilThePipeSignalIsReleased) {
  // Whatever action SIGPIPE had before comes back, not merely the default.
  const struct sigaction previous = setAction(SIGPIPE, noteOnly);

  signalWatcher w;
  ASSERT_FALSE(watchSignals(w));
  EXPECT_EQ(pipeAction(), SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  const char byte = 'x';
  // Ignored, the signal is not sent; by default it would end the process.
  EXPECT_EQ(write(fds[1], &byte, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);

  releaseSignals(w);
  EXPECT_EQ(pipeAction(), SIG_IGN) << "the restore after the release still runs";
  releasePipeSignal(w);
  EXPECT_EQ(pipeAction(), &noteOnly);
  releasePipeSignal(w);  // a second call changes nothing
  EXPECT_EQ(pipeAction(), &noteOnly);
  sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace vandrik::relay
