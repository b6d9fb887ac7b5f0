// The serial operations on real pseudo-terminals made by the test itself.
#include "vandrik/links/serial/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <string>
#include <utility>
#include <sys/ioctl.h>
#include <vector>
#include <cstring>
#include <thread>

#include "support/process.h"
#include "support/pty.h"
#include "support/scratch.h"
#include "vandrik/os/termios2.h"
#include "vandrik/links/serial/rawline.h"

namespace vandrik::serial {
namespace {

using os::readSpeeds;

using support::pty;

// The settings an open leaves on the line, as the device reports them.
void expectRawEightNoneOneBlocking(int fd) {
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON | ISTRIP | INPCK | BRKINT), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "port must be back in blocking mode";
}

TEST(Serial, OpenSetsRawEightNoneOneAndTheExactSpeed) {
  if (const std::string why = support::noCustomRates(); !why.empty()) GTEST_SKIP() << why;
  pty p;
  ASSERT_FALSE(p.slavePath.empty());
  // Standard and custom rates, and a standard rate after a custom one:
  // the input speed must not stay at the custom value.
  for (int64_t baud : {9600, 12345, 115200, 1201, 19200}) {
    SCOPED_TRACE(std::to_string(baud) + " baud");
    result<serialPort> r = openSerialPort(p.slavePath, baud);
    ASSERT_FALSE(r.err) << r.err.message();
    uint32_t seen = 0, seenInput = 0;
    ASSERT_EQ(readSpeeds(p.master, seenInput, seen), 0);
    EXPECT_EQ(seen, static_cast<uint32_t>(baud));
    EXPECT_EQ(seenInput, static_cast<uint32_t>(baud));
    expectRawEightNoneOneBlocking(r.value.fd);
  }
}

// Standard rates are set with plain termios alone, so they work where
// termios2 does not (under qemu-user): read back the same way here.
TEST(Serial, OpenSetsEveryStandardRateWithPlainTermios) {
  pty p;
  ASSERT_FALSE(p.slavePath.empty());
  const std::pair<int64_t, speed_t> rates[] = {
      {1200, B1200},   {1800, B1800},   {2400, B2400},   {4800, B4800},    {9600, B9600},
      {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
  };
  for (const auto& [baud, constant] : rates) {
    SCOPED_TRACE(std::to_string(baud) + " baud");
    result<serialPort> r = openSerialPort(p.slavePath, baud);
    ASSERT_FALSE(r.err) << baud << ": " << r.err.message();
    termios t{};
    ASSERT_EQ(tcgetattr(p.master, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), constant) << baud;
    EXPECT_EQ(cfgetispeed(&t), constant) << baud;
    expectRawEightNoneOneBlocking(r.value.fd);
  }
}

// Every bit the raw set-up names, from a line with all bits set and from
// one with none: a pty hides several of them, so the values are tested.
TEST(Serial, RawEightNoneOneSettings) {
  enum class want { off, on, kept };
  struct row {
    const char* name;
    tcflag_t termios::*field;
    tcflag_t bits;
    want state;
  };
  const row rows[] = {
      {"IGNBRK", &termios::c_iflag, IGNBRK, want::off},
      {"BRKINT", &termios::c_iflag, BRKINT, want::off},
      {"IGNPAR", &termios::c_iflag, IGNPAR, want::off},
      {"PARMRK", &termios::c_iflag, PARMRK, want::off},
      {"INPCK", &termios::c_iflag, INPCK, want::off},
      {"ISTRIP", &termios::c_iflag, ISTRIP, want::off},
      {"INLCR", &termios::c_iflag, INLCR, want::off},
      {"IGNCR", &termios::c_iflag, IGNCR, want::off},
      {"ICRNL", &termios::c_iflag, ICRNL, want::off},
      {"IUCLC", &termios::c_iflag, IUCLC, want::off},
      {"IXON", &termios::c_iflag, IXON, want::off},
      {"IXOFF", &termios::c_iflag, IXOFF, want::off},
      {"IXANY", &termios::c_iflag, IXANY, want::off},
      {"OPOST", &termios::c_oflag, OPOST, want::off},
      {"ICANON", &termios::c_lflag, ICANON, want::off},
      {"ECHO", &termios::c_lflag, ECHO, want::off},
      {"ECHOE", &termios::c_lflag, ECHOE, want::off},
      {"ECHOK", &termios::c_lflag, ECHOK, want::off},
      {"ECHONL", &termios::c_lflag, ECHONL, want::off},
      {"ECHOCTL", &termios::c_lflag, ECHOCTL, want::off},
      {"ECHOPRT", &termios::c_lflag, ECHOPRT, want::off},
      {"ECHOKE", &termios::c_lflag, ECHOKE, want::off},
      {"ISIG", &termios::c_lflag, ISIG, want::off},
      {"IEXTEN", &termios::c_lflag, IEXTEN, want::off},
      {"CREAD", &termios::c_cflag, CREAD, want::on},
      {"CLOCAL", &termios::c_cflag, CLOCAL, want::on},
      {"CRTSCTS", &termios::c_cflag, CRTSCTS, want::off},
      {"PARENB", &termios::c_cflag, PARENB, want::off},
      {"PARODD", &termios::c_cflag, PARODD, want::off},
      {"CMSPAR", &termios::c_cflag, CMSPAR, want::off},
      {"CSTOPB", &termios::c_cflag, CSTOPB, want::off},
      {"HUPCL", &termios::c_cflag, HUPCL, want::kept},
  };
  for (const bool allSet : {true, false}) {
    SCOPED_TRACE(allSet ? "from all set" : "from none");
    termios line{};
    line.c_iflag = line.c_oflag = line.c_cflag = line.c_lflag = allSet ? ~tcflag_t{0} : 0;
    line.c_cc[VMIN] = 9;
    line.c_cc[VTIME] = 7;
    const termios t = eightNoneOne(rawMode(line));
    for (const row& r : rows) {
      const tcflag_t expected =
          r.state == want::on ? r.bits : r.state == want::off ? 0 : (line.*r.field & r.bits);
      EXPECT_EQ(t.*r.field & r.bits, expected) << r.name << (allSet ? " from all set" : " from none");
    }
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
}

// The format the trace shows for the character settings of a line.
TEST(Serial, CharacterFormat) {
  const std::pair<tcflag_t, std::string> rows[] = {
      {CS8, "8N1"},
      {CS8 | CSTOPB, "8N2"},
      {CS7 | PARENB, "7E1"},
      {CS7 | PARENB | PARODD | CSTOPB, "7O2"},
      {CS8 | PARENB | CMSPAR, "8S1"},
      {CS8 | PARENB | CMSPAR | PARODD, "8M1"},
      {CS6, "6N1"},
      {CS5 | CSTOPB, "5N2"},
      // Without PARENB, the kind of parity is no parity at all.
      {CS8 | PARODD | CMSPAR, "8N1"},
      // The other control bits are not part of it.
      {CS8 | CREAD | CLOCAL | HUPCL | CRTSCTS | B9600, "8N1"},
  };
  for (const auto& [cflag, want] : rows) {
    termios t{};
    t.c_cflag = cflag;
    EXPECT_EQ(characterFormat(t), want) << std::hex << cflag;
  }
  EXPECT_EQ(characterFormat(eightNoneOne(rawMode(termios{}))), "8N1");
}

// The trace's open line shows what the line holds, not what was asked:
// settings changed behind the port's back show.
TEST(Serial, PortSettingsAreReadBackFromTheLine) {
  pty p;
  ASSERT_FALSE(p.slavePath.empty());
  result<serialPort> r = openSerialPort(p.slavePath, 19200);
  ASSERT_FALSE(r.err) << r.err.message();
  result<lineSettings> got = readPortSettings(r.value);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value.baud, 19200);
  EXPECT_EQ(got.value.format, "8N1");

  // From the master: another rate, two stop bits (a pty keeps CSTOPB).
  termios t{};
  ASSERT_EQ(tcgetattr(p.master, &t), 0);
  t.c_cflag |= CSTOPB;
  ASSERT_EQ(cfsetospeed(&t, B4800), 0);
  ASSERT_EQ(cfsetispeed(&t, B4800), 0);
  ASSERT_EQ(tcsetattr(p.master, TCSANOW, &t), 0);
  got = readPortSettings(r.value);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value.baud, 4800);
  EXPECT_EQ(got.value.format, "8N2");

  ASSERT_FALSE(closePort(r.value));
  EXPECT_TRUE(readPortSettings(r.value).err) << "a closed port has no settings";
}

TEST(Serial, OpenFailures) {
  const support::scratchFile notATerminal;
  ASSERT_FALSE(notATerminal.path.empty());
  struct row {
    std::string path;
    std::string want;
  };
  const row rows[] = {
      {"/nonexistent/ttyX", "no such file or directory"},
      {notATerminal.path, "Invalid serial port: error getting term settings: inappropriate ioctl for device"},
      {"/", "is a directory"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    result<serialPort> got = openSerialPort(r.path, 9600);
    EXPECT_EQ(got.err.message(), r.want) << r.path;
    EXPECT_EQ(got.value.fd, -1);
  }
}

TEST(Serial, FailedConfigurationClosesTheDevice) {
  // A regular file opens but is no terminal: the descriptor must not leak.
  const support::scratchFile notATerminal;
  ASSERT_FALSE(notATerminal.path.empty());
  const int before = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(before, 0);
  close(before);
  for (int i = 0; i < 3; ++i) {
    result<serialPort> got = openSerialPort(notATerminal.path, 9600);
    ASSERT_TRUE(got.err);
  }
  const int after = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(after, before) << "a descriptor was left open";
  close(after);
}

// What a user whom exclusive use binds gets when opening the path.
std::string openUnprivileged(const std::string& path) {
  return support::unprivileged([&] {
    result<serialPort> r = openSerialPort(path, 9600);
    return r.err ? r.err.message() : std::string("ok");
  });
}

TEST(Serial, ExclusiveUseWhileOpenReleasedOnClose) {
  pty p;
  ASSERT_FALSE(p.slavePath.empty());
  {
    result<serialPort> held = openSerialPort(p.slavePath, 9600);
    ASSERT_FALSE(held.err) << held.err.message();
    EXPECT_EQ(openUnprivileged(p.slavePath), "Serial port busy");
    EXPECT_FALSE(closePort(held.value));
    EXPECT_FALSE(closePort(held.value)) << "a second close must do nothing";
  }
  EXPECT_EQ(openUnprivileged(p.slavePath), "ok");
}

TEST(Serial, AFailedOpenLeavesAnotherHoldersExclusiveUseAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "only root opens a line that another holds exclusively";
  pty p;
  ASSERT_FALSE(p.slavePath.empty());
  const int holder = open(p.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
  // Opens, then fails to configure: rate 0 cannot be set.
  result<serialPort> got = openSerialPort(p.slavePath, 0);
  EXPECT_EQ(got.err.message(), "Invalid serial port: error configuring port: invalid argument");
  // Asked as a user whom the lock binds (qemu-user knows no TIOCGEXCL).
  EXPECT_EQ(openUnprivileged(p.slavePath), "Serial port busy")
      << "the failed open gave back a lock it never took";
  close(holder);
}

TEST(Serial, AnotherHoldersExclusiveUseOutlivesOurOpenAndClose) {
  if (geteuid() != 0) GTEST_SKIP() << "only root opens a line that another holds exclusively";
  pty p;
  ASSERT_FALSE(p.slavePath.empty());
  const int holder = open(p.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
  int held = 0;
  if (ioctl(holder, TIOCGEXCL, &held) != 0) {
    close(holder);
    GTEST_SKIP() << "TIOCGEXCL is not known here (qemu-user): the lock cannot be read";
  }
  {
    result<serialPort> ours = openSerialPort(p.slavePath, 9600);
    ASSERT_FALSE(ours.err) << ours.err.message();
    EXPECT_FALSE(ours.value.exclusive) << "took a lock that was already held";
    EXPECT_FALSE(closePort(ours.value));
  }
  ASSERT_EQ(ioctl(holder, TIOCGEXCL, &held), 0);
  EXPECT_EQ(held, 1) << "our close gave back another program's exclusive use";
  EXPECT_EQ(openUnprivileged(p.slavePath), "Serial port busy");
  close(holder);
}

// The advisory lock binds root as well, and whoever runs the suite.
TEST(Serial, ALineLockedByAnotherProgramIsBusyAndKeepsItsSettings) {
  pty p;
  ASSERT_FALSE(p.slavePath.empty());
  const int other = open(p.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(other, &before), 0);
  cfsetspeed(&before, B19200);
  ASSERT_EQ(tcsetattr(other, TCSANOW, &before), 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);

  result<serialPort> got = openSerialPort(p.slavePath, 9600);
  EXPECT_EQ(got.err.message(), "Serial port busy");
  EXPECT_EQ(got.value.fd, -1);
  termios after{};
  ASSERT_EQ(tcgetattr(other, &after), 0);
  EXPECT_EQ(cfgetospeed(&after), B19200) << "the line of another program was configured";
  close(other);  // its lock ends with it
}

TEST(Serial, OurLockLastsFromOpenToClose) {
  pty p;
  ASSERT_FALSE(p.slavePath.empty());
  const int other = open(p.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  result<serialPort> ours = openSerialPort(p.slavePath, 9600);
  ASSERT_FALSE(ours.err) << ours.err.message();
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_FALSE(closePort(ours.value));
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "the close kept the lock";
  close(other);
}

// Whether a settings call reached the line since the last look: with
// EXTPROC on the line and the master in packet mode, each one leaves
// TIOCPKT_IOCTL for the master to read.
bool settingsCallSeen(int master) {
  pollfd p{master, POLLIN | POLLPRI, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  uint8_t buffer[64];
  const ssize_t n = read(master, buffer, sizeof buffer);
  return n >= 1 && (buffer[0] & TIOCPKT_IOCTL) != 0;
}

TEST(Serial, NoSettingsCallWhenTheLineAlreadyHoldsTheRate) {
  if (const std::string why = support::noCustomRates(); !why.empty()) GTEST_SKIP() << why;
  struct row {
    int64_t before, now;
    bool call;
  };
  const row rows[] = {
      {9600, 9600, false},  {12345, 12345, false}, {250000, 250000, false},
      {12345, 12346, true}, {9600, 12345, true},   {12345, 9600, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.before) + " then " + std::to_string(r.now));
    pty p;
    ASSERT_FALSE(p.slavePath.empty());
    // Held open throughout, so that the line keeps its settings between opens.
    const int keep = open(p.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(p.master, &t), 0);
    t.c_lflag |= EXTPROC;
    ASSERT_EQ(tcsetattr(p.master, TCSANOW, &t), 0);
    {
      result<serialPort> first = openSerialPort(p.slavePath, r.before);
      ASSERT_FALSE(first.err) << first.err.message();
    }
    int on = 1;
    ASSERT_EQ(ioctl(p.master, TIOCPKT, &on), 0);
    ASSERT_FALSE(settingsCallSeen(p.master));
    result<serialPort> second = openSerialPort(p.slavePath, r.now);
    ASSERT_FALSE(second.err) << second.err.message();
    EXPECT_EQ(settingsCallSeen(p.master), r.call);
    uint32_t in = 0, out = 0;
    ASSERT_EQ(readSpeeds(p.master, in, out), 0);
    EXPECT_EQ(in, r.now);
    EXPECT_EQ(out, r.now);
    close(keep);
  }
}

TEST(Serial, PermissionDenied) {
  // The pty belongs to whoever runs the suite: only another user is denied.
  if (!support::canSwitchUser()) GTEST_SKIP() << "needs root to act as a second user";
  pty p;
  ASSERT_FALSE(p.slavePath.empty());
  ASSERT_EQ(chmod(p.slavePath.c_str(), 0600), 0);
  EXPECT_EQ(openUnprivileged(p.slavePath), "Permission denied");
}

TEST(Serial, ReadWaitsAtMostTheReadTimeoutThenReturnsWhatIsThere) {
  pty p;
  result<serialPort> r = openSerialPort(p.slavePath, 9600);
  ASSERT_FALSE(r.err);
  setPortReadTimeout(r.value, std::chrono::milliseconds(50));
  std::array<uint8_t, 8> buf{};

  ioResult nothing = readPort(r.value, buf);
  EXPECT_FALSE(nothing.err);
  EXPECT_EQ(nothing.count, 0u);

  const uint8_t sent[] = {0x01, 0x0A, 0x03, 0x0D, 0x11, 0x13};  // bytes a cooked line would eat
  ASSERT_EQ(write(p.master, sent, sizeof sent), static_cast<ssize_t>(sizeof sent));
  size_t got = 0;
  for (int i = 0; i < 20 && got < sizeof sent; ++i) {
    ioResult part = readPort(r.value, std::span(buf).subspan(got));
    ASSERT_FALSE(part.err) << part.err.message();
    got += part.count;
  }
  ASSERT_EQ(got, sizeof sent);
  EXPECT_EQ(std::memcmp(buf.data(), sent, sizeof sent), 0);
}

void ignoreSignal(int) {}

TEST(Serial, ReadResumesAfterSignals) {
  pty p;
  result<serialPort> r = openSerialPort(p.slavePath, 9600);
  ASSERT_FALSE(r.err);
  // Only a bound: the byte comes after 40 ms of ticks, however late.
  setPortReadTimeout(r.value, std::chrono::seconds(10));

  // A handler without SA_RESTART: every tick interrupts the wait.
  struct sigaction action {}, previous{};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  const itimerval ticks{{0, 2000}, {0, 2000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &ticks, nullptr), 0);

  std::thread module([&] {
    // The ticks are for the reader alone.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    const uint8_t reply[] = {0x01, 0x01, 0x01};
    (void)!write(p.master, reply, sizeof reply);
  });
  std::array<uint8_t, 3> buf{};
  const ioResult got = readPort(r.value, buf);
  module.join();

  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);

  EXPECT_FALSE(got.err) << got.err.message();
  EXPECT_GE(got.count, 1u) << "the wait gave up before the byte arrived";
  EXPECT_EQ(buf[0], 0x01);
}

TEST(Serial, ReadNeverReturnsMoreThanTheBufferHolds) {
  pty p;
  result<serialPort> r = openSerialPort(p.slavePath, 9600);
  ASSERT_FALSE(r.err);
  setPortReadTimeout(r.value, std::chrono::seconds(10));  // the bytes are on their way
  const uint8_t sent[] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(write(p.master, sent, sizeof sent), 8);
  std::array<uint8_t, 16> buf{};
  ioResult part = readPort(r.value, std::span(buf).first(3));
  ASSERT_FALSE(part.err);
  EXPECT_EQ(part.count, 3u);
  EXPECT_EQ(buf[3], 0) << "read past the span it was given";
}

TEST(Serial, FlushDiscardsWaitingInput) {
  pty p;
  result<serialPort> r = openSerialPort(p.slavePath, 9600);
  ASSERT_FALSE(r.err);
  setPortReadTimeout(r.value, std::chrono::milliseconds(50));
  const uint8_t stale[] = {0xAA, 0xBB};
  ASSERT_EQ(write(p.master, stale, 2), 2);
  // The pty hands bytes on in the background: flush only once they are there.
  pollfd arrived{r.value.fd, POLLIN, 0};
  ASSERT_EQ(poll(&arrived, 1, 10000), 1) << "the stale bytes never arrived";
  EXPECT_FALSE(flushPortInput(r.value));
  std::array<uint8_t, 4> buf{};
  EXPECT_EQ(readPort(r.value, buf).count, 0u);
}

TEST(Serial, WriteReachesTheOtherSide) {
  pty p;
  result<serialPort> r = openSerialPort(p.slavePath, 9600);
  ASSERT_FALSE(r.err);
  const uint8_t req[] = {0x01, 0x01, 0x00, 0x00, 0x00, 0x04, 0x3D, 0xC9};
  ioResult w = writePort(r.value, req, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.count, 8u);
  uint8_t got[8];
  size_t n = 0;
  pollfd pf{p.master, POLLIN, 0};
  while (n < 8 && poll(&pf, 1, 2000) > 0) {
    const ssize_t k = read(p.master, got + n, 8 - n);
    if (k <= 0) break;
    n += static_cast<size_t>(k);
  }
  ASSERT_EQ(n, 8u);
  EXPECT_EQ(std::memcmp(got, req, 8), 0);
}

// Fills the line's output queue through a descriptor of its own, as a
// module side that never reads leaves it. Returns that descriptor.
int fillOutputQueue(const std::string& slavePath) {
  const int fd = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fd;
  // The kernel moves queued bytes on in the background and frees room a
  // moment later: fill until a round after a pause takes nothing.
  const std::vector<uint8_t> chunk(4096, 0x55);
  for (int round = 0; round < 50; ++round) {
    size_t taken = 0;
    for (ssize_t n; (n = write(fd, chunk.data(), chunk.size())) > 0;) taken += static_cast<size_t>(n);
    for (ssize_t n; (n = write(fd, chunk.data(), 1)) > 0;) taken += static_cast<size_t>(n);
    if (taken == 0 && round > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fd;
}

TEST(Serial, WriteToALineThatNeverDrainsEndsAtTheDeadline) {
  pty p;
  ASSERT_FALSE(p.slavePath.empty());
  const int filler = fillOutputQueue(p.slavePath);
  ASSERT_GE(filler, 0);
  result<serialPort> r = openSerialPort(p.slavePath, 9600);
  ASSERT_FALSE(r.err) << r.err.message();

  const uint8_t req[] = {0x01, 0x05, 0x00, 0x00, 0xFF, 0x00, 0x8C, 0x3A};
  const auto start = std::chrono::steady_clock::now();
  const ioResult w = writePort(r.value, req, start + std::chrono::milliseconds(100));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(w.err.message(), "timed out");
  EXPECT_EQ(w.count, 0u);
  EXPECT_GE(took, std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::seconds(5)) << "generous: the bound is 100 ms";
  EXPECT_EQ(fcntl(r.value.fd, F_GETFL) & O_NONBLOCK, 0) << "port must be back in blocking mode";

  // What the line had not sent was discarded: the queue has room again,
  // so nothing stale can reach the module later.
  EXPECT_EQ(write(filler, req, sizeof req), static_cast<ssize_t>(sizeof req));
  close(filler);
}

TEST(Serial, StatusOnALineThatNeverDrainsHonoursTheTimeout) {
  pty p;
  ASSERT_FALSE(p.slavePath.empty());
  const int filler = fillOutputQueue(p.slavePath);
  ASSERT_GE(filler, 0);
  const support::processResult r = support::runVandrik(
      {"status", "-port", p.slavePath, "-timeout", "100ms"}, std::chrono::seconds(10));
  close(filler);
  EXPECT_EQ(r.signal, 0) << "killed: the write was not bounded";
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // The first attempt's write times out and discards the stale queue, so
  // the clear retry's writes get through and its read times out.
  EXPECT_EQ(r.err,
            "vandrik: normal attempt: serial write: wrote 0/8: timed out; "
            "Diustou clear retry: timeout after reading 0/3 bytes\n");
}

TEST(Serial, HangUpIsReportedAsClosedPort) {
  pty p;
  result<serialPort> r = openSerialPort(p.slavePath, 9600);
  ASSERT_FALSE(r.err);
  setPortReadTimeout(r.value, std::chrono::milliseconds(50));
  p.closeMaster();
  std::array<uint8_t, 4> buf{};
  ioResult got = readPort(r.value, buf);
  EXPECT_EQ(got.err.message(), "Port has been closed");
  EXPECT_EQ(got.count, 0u);
}

TEST(Serial, CloseTwiceIsHarmlessAndDestructorCloses) {
  pty p;
  int fd = -1;
  {
    result<serialPort> r = openSerialPort(p.slavePath, 9600);
    ASSERT_FALSE(r.err);
    fd = r.value.fd;
    ASSERT_GE(fcntl(fd, F_GETFD), 0);
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the port outlived its owner";
  serialPort never;
  EXPECT_FALSE(closePort(never));
}

}  // namespace
}  // namespace vandrik::serial
