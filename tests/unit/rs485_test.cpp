// The transceiver's direction: the modes' words, the release's waiting
// rule, and what a line without the means to switch gets (a pseudo-terminal
// has neither the driver's RS-485 mode nor modem control).
#include "vandrik/links/serial/rs485.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "support/pty.h"
#include "vandrik/links/serial/serial.h"

namespace vandrik::serial {
namespace {

using namespace std::chrono_literals;

TEST(RS485, ModeWords) {
  for (const rs485Mode m : {rs485Mode::off, rs485Mode::kernel, rs485Mode::rts, rs485Mode::rtsInverted}) {
    rs485Mode parsed = m == rs485Mode::off ? rs485Mode::kernel : rs485Mode::off;
    ASSERT_TRUE(parseRS485Mode(rs485Name(m), parsed)) << rs485Name(m);
    EXPECT_EQ(parsed, m);
  }
  EXPECT_EQ(rs485Name(rs485Mode::rtsInverted), "rts-inverted");
  for (const std::string_view word : {"", "RTS", "rts_inverted", "kernel ", "on"}) {
    rs485Mode m = rs485Mode::kernel;
    EXPECT_FALSE(parseRS485Mode(word, m)) << word;
    EXPECT_EQ(m, rs485Mode::kernel) << "a refused word leaves the mode alone";
  }
}

TEST(RS485, CharacterTimeIsTenBits) {
  EXPECT_EQ(characterTime(9600), 1'041'666ns);
  EXPECT_EQ(characterTime(115200), 86'805ns);
  EXPECT_EQ(characterTime(1200), 8'333'333ns);
}

TEST(RS485, TheReleaseWaitsForTheTransmitterOrTheDrainAndACharacter) {
  const auto c = 1ms;  // a character
  struct row {
    emptyCheck check;
    bool done;
    emptyBy how;
  };
  const row rows[] = {
      // The driver says the transmitter is empty: at once, drained or not seen so.
      {{true, true, -1ns}, true, emptyBy::transmitter},
      {{true, true, 0ns}, true, emptyBy::transmitter},
      // Still queued: wait.
      {{true, false, -1ns}, false, emptyBy::transmitter},
      {{false, false, -1ns}, false, emptyBy::transmitter},
      // No status from the driver: the drained queue, then one character.
      {{false, false, 0ns}, false, emptyBy::transmitter},
      {{false, false, 999us}, false, emptyBy::transmitter},
      {{false, false, 1ms}, true, emptyBy::drainAndCharacter},
      // A driver that answers gets two characters to say so, then the same.
      {{true, false, 1ms}, false, emptyBy::transmitter},
      {{true, false, 1999us}, false, emptyBy::transmitter},
      {{true, false, 2ms}, true, emptyBy::drainAndCharacter},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "lsr " << r.check.lsrAnswered << " temt " << r.check.temt
                                    << " since drained " << r.check.sinceDrained.count() << " ns");
    emptyBy how = emptyBy::transmitter;
    EXPECT_EQ(transmitterDone(r.check, c, how), r.done);
    EXPECT_EQ(how, r.how);
  }
}

using support::pty;

// Bytes the other end wrote and the test has not read.
int waiting(const pty& line) {
  int n = -1;
  ioctl(line.master, FIONREAD, &n);
  return n;
}

size_t openDescriptors() {
  size_t n = 0;
  for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

TEST(RS485, ALineThatCannotSwitchAsAskedIsRefusedAtTheOpenAndClosed) {
  pty line;
  ASSERT_FALSE(line.slavePath.empty());
  struct row {
    rs485Mode mode;
    const error& sentinel;
    std::string message;
  };
  const row rows[] = {
      {rs485Mode::kernel, noRS485Mode(), "-rs485 kernel: the driver has no RS-485 mode"},
      {rs485Mode::rts, noModemControl(), "-rs485 rts: the line has no modem control to switch RTS"},
      {rs485Mode::rtsInverted, noModemControl(),
       "-rs485 rts-inverted: the line has no modem control to switch RTS"},
  };
  // Held open, as a simulator holds it, so that the line stays up between opens.
  const int held = ::open(line.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const size_t before = openDescriptors();
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(rs485Name(r.mode)));
    const result<serialPort> opened = openSerialPort(line.slavePath, 9600, r.mode);
    EXPECT_EQ(opened.err.message(), r.message);
    EXPECT_TRUE(is(opened.err, r.sentinel));
    EXPECT_EQ(opened.value.fd, -1);
    EXPECT_EQ(openDescriptors(), before) << "the refused open must close the device";
    EXPECT_EQ(waiting(line), 0) << "nothing may be written";
  }
  // Off: the line opens as it always did, and nothing is switched.
  result<serialPort> plain = openSerialPort(line.slavePath, 9600, rs485Mode::off);
  ASSERT_FALSE(plain.err) << plain.err.message();
  EXPECT_EQ(plain.value.direction.mode, rs485Mode::off);
  EXPECT_FALSE(beginSend(plain.value).switched);
  const rtsSwitch back = endSend(plain.value, std::chrono::steady_clock::now() + 1s);
  EXPECT_FALSE(back.switched);
  EXPECT_FALSE(back.err);
  close(held);
}

TEST(RS485, RtsInvertedKeepsTheCloseFromDroppingRts) {
  // A close with HUPCL drops RTS, which on an inverted board means sending:
  // rts-inverted sets the line without it, the other modes leave it be.
  pty line;
  ASSERT_FALSE(line.slavePath.empty());
  const int held = ::open(line.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const auto hupcl = [&] {
    termios t{};
    tcgetattr(line.master, &t);
    return (t.c_cflag & HUPCL) != 0;
  };
  const auto setHupcl = [&] {
    termios t{};
    tcgetattr(held, &t);
    t.c_cflag |= HUPCL;
    tcsetattr(held, TCSANOW, &t);
  };
  for (const rs485Mode mode : {rs485Mode::off, rs485Mode::rts, rs485Mode::kernel}) {
    setHupcl();
    (void)openSerialPort(line.slavePath, 9600, mode);
    EXPECT_TRUE(hupcl()) << rs485Name(mode);
  }
  setHupcl();
  // The pty then refuses RTS, but the line was set first.
  (void)openSerialPort(line.slavePath, 9600, rs485Mode::rtsInverted);
  EXPECT_FALSE(hupcl());
  close(held);
}

TEST(RS485, WithoutStatusFromTheDriverTheReleaseWaitsForTheDrainAndACharacter) {
  // A pty reports no transmitter status and drains at once: the release
  // waits one character (8.3 ms at 1200 baud), then tries RTS, which a pty
  // refuses.
  pty line;
  ASSERT_FALSE(line.slavePath.empty());
  const int fd = ::open(line.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const rtsSwitch back = rtsToReceive(fd, rs485Mode::rts, 1200, std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(back.switched);
  EXPECT_FALSE(back.asserted);
  EXPECT_FALSE(back.sending);
  EXPECT_EQ(back.how, emptyBy::drainAndCharacter);
  EXPECT_GE(back.waited, characterTime(1200));
  EXPECT_NE(back.err.message().find("rts: "), std::string::npos) << back.err.message();

  // A bound already passed ends the wait at once, and RTS is still tried.
  // At 10 baud the character the wait would take otherwise is a second: a
  // margin no busy machine spends on the two ioctl calls of a look.
  const rtsSwitch late = rtsToReceive(fd, rs485Mode::rtsInverted, 10, std::chrono::steady_clock::now());
  EXPECT_TRUE(late.asserted);
  EXPECT_EQ(late.err.message(), "transmitter not empty: timed out");
  EXPECT_LT(late.waited, characterTime(10));
  close(fd);
}

}  // namespace
}  // namespace vandrik::serial
