// The operating-system helpers that the tool, the simulator and the test
// programs share: deadlines and timespecs, error texts, owned descriptors
// and the write loop that waits for room.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "vandrik/os/clock.h"
#include "vandrik/os/fd.h"
#include "vandrik/os/signals.h"
#include "vandrik/os/syserror.h"
#include "vandrik/os/write.h"

namespace vandrik::os {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

TEST(Deadline, SaturatesInsteadOfOverflowing) {
  // Read before the calls under test, so their own clock reading can only be the same or later.
  // That makes justPast at least one nanosecond too long for them.
  const auto now = clock::now();
  EXPECT_EQ(deadlineAfter(std::chrono::nanoseconds::max()), clock::time_point::max());
  // Just past what is left of the clock's range.
  const std::chrono::nanoseconds justPast = (clock::time_point::max() - now) + 1ns;
  EXPECT_EQ(deadlineAfter(justPast), clock::time_point::max());
  const auto oneSecond = deadlineAfter(1s);
  // The call reads the clock somewhere between now and the reading on the next line, so the two
  // bounds hold however slowly the test runs.
  EXPECT_GE(oneSecond, now + 1s);
  EXPECT_LE(oneSecond, clock::now() + 1s);
}

TEST(Deadline, NoTimeOrLessIsNow) {
  // A plain sum would put the deadline in the past, by centuries for min(); the bounds below
  // demand the time of the call instead.
  for (const std::chrono::nanoseconds timeout : {0ns, -1ns, std::chrono::nanoseconds::min()}) {
    const auto before = clock::now();
    const deadline got = deadlineAfter(timeout);
    EXPECT_GE(got, before) << timeout.count();
    EXPECT_LE(got, clock::now()) << timeout.count();
  }
}

TEST(ToTimespec, SecondsAndNanoseconds) {
  struct row {
    std::chrono::nanoseconds in;
    time_t sec;
    long nsec;
  };
  // The whole seconds and the rest are split: 1500ms gives 1 and 500'000'000. Split the same way,
  // -1500ms would give two negative fields, which calls such as ppoll refuse with EINVAL, hence
  // the zeros for negative input.
  const row rows[] = {
      {0ns, 0, 0},
      {1ns, 0, 1},
      {999'999'999ns, 0, 999'999'999},
      {1s, 1, 0},
      {1500ms, 1, 500'000'000},
      {1h + 1ns, 3600, 1},
      {std::chrono::nanoseconds::max(), 9'223'372'036, 854'775'807},
      // Negative durations wait no time at all.
      {-1ns, 0, 0},
      {-1500ms, 0, 0},
      {std::chrono::nanoseconds::min(), 0, 0},
  };
  for (const row& r : rows) {
    const timespec got = toTimespec(r.in);
    EXPECT_EQ(got.tv_sec, r.sec) << r.in.count();
    EXPECT_EQ(got.tv_nsec, r.nsec) << r.in.count();
  }
}

TEST(TimeLeft, NeverNegativeAndNeverMoreThanAsked) {
  const timespec past = timeLeft(clock::now() - 1s);
  EXPECT_EQ(past.tv_sec, 0);
  EXPECT_EQ(past.tv_nsec, 0);
  const timespec hour = timeLeft(clock::now() + 1h);
  // Generous: only the time this line takes has passed.
  EXPECT_GE(hour.tv_sec, 3500);
  EXPECT_LT(hour.tv_sec, 3600);
  EXPECT_LT(hour.tv_nsec, 1'000'000'000);
}

TEST(SystemError, BothFormsTakeTheNumberGivenNotErrno) {
  // A decoy: a form that read errno instead of its argument would report a permission error below.
  errno = EACCES;
  EXPECT_EQ(systemError(ENOENT).message(), "no such file or directory");
  EXPECT_EQ(systemError(EBUSY).message(), "device or resource busy");
  // With a context given, the text is the context, a colon and the system's wording with its
  // capital letter; the form with the number alone starts in lower case.
  EXPECT_EQ(systemError("open /x", ENOENT).message(), "open /x: No such file or directory");
  EXPECT_EQ(systemError("poll", EINTR).message(), "poll: Interrupted system call");
  EXPECT_FALSE(unwrap(systemError(ENOENT))) << "a plain error";
}

TEST(SignalSet, HoldsExactlyTheSignalsListed) {
  const sigset_t set = signalSet({SIGINT, SIGHUP});
  for (const int sig : {SIGINT, SIGHUP}) EXPECT_EQ(sigismember(&set, sig), 1) << sig;
  for (const int sig : {SIGTERM, SIGPIPE, SIGKILL}) EXPECT_EQ(sigismember(&set, sig), 0) << sig;
  const sigset_t none = signalSet({});
  EXPECT_EQ(sigismember(&none, SIGINT), 0);
}

// F_GETFD fails on a number that is not open. The kernel hands out the lowest free number again,
// so ask before anything else opens a descriptor.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhenItsOwnerEnds) {
  // Kept outside the block, so the number can still be checked once the owner is gone.
  int raw = -1;
  {
    uniqueFd f(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(f);
    raw = f.get();
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));
}

TEST(UniqueFd, MovesOwnershipAndResetClosesTheOldOne) {
  uniqueFd a(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(a);
  const int first = a.get();
  uniqueFd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), first);
  EXPECT_TRUE(isOpen(first)) << "a move closes nothing";

  uniqueFd c(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(c);
  const int second = c.get();
  // Two effects to check: c takes over first from b, and second, which nobody owns any more, must
  // be closed rather than leaked.
  c = std::move(b);  // the descriptor c held is closed
  EXPECT_EQ(c.get(), first);
  EXPECT_FALSE(isOpen(second));

  c.reset();
  EXPECT_FALSE(c);
  EXPECT_FALSE(isOpen(first));
}

// A non-blocking pipe of one page that nobody reads.
struct pipeEnds {
  uniqueFd read, write;
};

pipeEnds smallPipe() {
  int fds[2] = {-1, -1};
  // Non-blocking matters to fill, which relies on a write to a full pipe failing; on a blocking
  // pipe it would hang.
  EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  pipeEnds p{uniqueFd(fds[0]), uniqueFd(fds[1])};
  EXPECT_GT(fcntl(p.write.get(), F_SETPIPE_SZ, 4096), 0);
  return p;
}

// Asks the kernel rather than assuming 4096, because the size set is rounded up to at least one
// page, and pages can be larger.
size_t capacity(const pipeEnds& p) { return static_cast<size_t>(fcntl(p.write.get(), F_GETPIPE_SZ)); }

void fill(const pipeEnds& p) {
  // A chunk of 512 divides the page size, so the pipe ends up exactly full, with no gap where a
  // few more bytes would fit.
  const std::vector<uint8_t> chunk(512, 0x55);
  while (write(p.write.get(), chunk.data(), chunk.size()) > 0) {
  }
}

TEST(WriteBefore, WritesEverythingThereIsRoomFor) {
  const pipeEnds p = smallPipe();
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  const writeResult w = writeBefore(p.write.get(), bytes, deadlineAfter(10s));
  EXPECT_FALSE(w.err) << w.err.message();
  EXPECT_EQ(w.count, bytes.size());
  EXPECT_FALSE(w.woken);
  // Larger than the five bytes sent, so that any extra byte would show in the count read.
  uint8_t got[8];
  ASSERT_EQ(read(p.read.get(), got, sizeof got), 5);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 5), bytes);
}

TEST(WriteBefore, AQueueThatNeverDrainsEndsAtTheDeadlineWithTheCountSoFar) {
  const pipeEnds p = smallPipe();
  // More than the pipe holds: the first part goes in, the rest finds no room.
  const std::vector<uint8_t> bytes(capacity(p) + 100, 0xAA);
  const writeResult w = writeBefore(p.write.get(), bytes, deadlineAfter(50ms));
  EXPECT_EQ(w.err.message(), "timed out");
  // With a 4096-byte pipe, 4196 bytes are offered: 4096 go in and 100 are left when time runs out.
  // The count must survive the error.
  EXPECT_EQ(w.count, capacity(p));
  EXPECT_FALSE(w.woken);
}

TEST(WriteBefore, AReadableWakeDescriptorEndsTheWaitForRoom) {
  const pipeEnds p = smallPipe();
  fill(p);
  const pipeEnds wake = smallPipe();
  const uint8_t one = 1;
  ASSERT_EQ(write(wake.write.get(), &one, 1), 1);
  const uint8_t bytes[] = {7, 7, 7};
  // The deadline is far off: only the wake descriptor can end this soon.
  const writeResult w = writeBefore(p.write.get(), bytes, deadlineAfter(30s), wake.read.get());
  // Being woken is an outcome of its own, not an error; the count is 0 because fill left no room.
  EXPECT_TRUE(w.woken);
  EXPECT_FALSE(w.err) << w.err.message();
  EXPECT_EQ(w.count, 0u);
}

TEST(WriteBefore, AFailedWriteIsTheSystemsError) {
  // Every write to /dev/full fails with ENOSPC, which must come back as the error at once instead
  // of being retried until the deadline.
  uniqueFd full(open("/dev/full", O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(full);
  const uint8_t bytes[] = {1, 2};
  const writeResult w = writeBefore(full.get(), bytes, deadlineAfter(10s));
  EXPECT_EQ(w.err.message(), "no space left on device");
  EXPECT_EQ(w.count, 0u);
  EXPECT_FALSE(w.woken);
}

// Whether a line would go out now: a pipe with a free page has room, a
// full one has none; a pipe whose reader is gone, or a descriptor poll
// cannot watch, counts as room, for the write to fail and say why.
TEST(RoomNow, AsPollTellsItAtOnce) {
  const pipeEnds free = smallPipe();
  EXPECT_TRUE(roomNow(free.write.get()));

  const pipeEnds full = smallPipe();
  fill(full);
  EXPECT_FALSE(roomNow(full.write.get()));

  pipeEnds gone = smallPipe();
  fill(gone);
  gone.read.reset();
  EXPECT_TRUE(roomNow(gone.write.get()));

  int closed[2];
  ASSERT_EQ(pipe2(closed, O_CLOEXEC), 0);
  close(closed[0]);
  close(closed[1]);
  EXPECT_TRUE(roomNow(closed[1]));
}

}  // namespace
}  // namespace vandrik::os
