#include "serial.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "rawline.h"
#include "vandrik/os/read.h"
#include "vandrik/os/syserror.h"
#include "vandrik/os/termios2.h"
#include "vandrik/os/write.h"

namespace vandrik::serial {

using os::applyLine;
using os::applyLineWithCustomSpeed;
using os::copyLine;
using os::lineFlags;
using os::readLine;
using os::readSpeed;
using os::readSpeeds;
using os::withoutSpeedFields;

serialPort::serialPort(serialPort&& other) noexcept
    : fd(other.fd),
      readTimeout(other.readTimeout),
      exclusive(other.exclusive),
      lowLatency(other.lowLatency),
      baud(other.baud),
      direction(other.direction) {
  other.fd = -1;
  other.exclusive = false;
  other.lowLatency = false;
}

serialPort& serialPort::operator=(serialPort&& other) noexcept {
  if (this != &other) {
    closePort(*this);
    fd = other.fd;
    readTimeout = other.readTimeout;
    exclusive = other.exclusive;
    lowLatency = other.lowLatency;
    baud = other.baud;
    direction = other.direction;
    other.fd = -1;
    other.exclusive = false;
    other.lowLatency = false;
  }
  return *this;
}

serialPort::~serialPort() { closePort(*this); }

namespace {

error openError(int errnum) {
  if (errnum == EBUSY) return lineInExclusiveUse();
  if (errnum == EACCES) return newError("Permission denied");
  return os::systemError(errnum);
}

error invalidPort(error cause) { return errorf("Invalid serial port: {}", wrap(std::move(cause))); }

// The rates that have a B-constant, with it.
struct standardRateEntry {
  int64_t baud;
  speed_t constant;
};
constexpr standardRateEntry standardRates[] = {
    {1200, B1200},   {1800, B1800},   {2400, B2400},   {4800, B4800},    {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

speed_t standardSpeed(int64_t baud) {
  for (const standardRateEntry& r : standardRates) {
    if (r.baud == baud) return r.constant;
  }
  return B0;
}

// The rate of a B-constant; 0 for none of ours.
int64_t rateOf(speed_t constant) {
  for (const standardRateEntry& r : standardRates) {
    if (r.constant == constant) return r.baud;
  }
  return 0;
}

termios toTermios(const lineFlags& flags) {
  termios t{};
  copyLine(flags, t);
  return t;
}

lineFlags toLineFlags(const termios& t) {
  lineFlags flags;
  copyLine(t, flags);
  return flags;
}

// Raw 8N1 at the rate (HUPCL off where the close must not drop RTS), set
// in one call or none: on a USB adapter every
// settings call is a control request to the chip. Standard rates are set as such
// (that also works where termios2 is not available, as under user-mode
// emulation); other rates exactly, through termios2.
int configureLine(int fd, const lineFlags& current, int64_t baud, bool holdModemLines) {
  termios t = eightNoneOne(rawMode(toTermios(current)));
  // A close with HUPCL drops RTS: where RTS released means sending, that
  // would leave the transceiver holding the bus between runs.
  if (holdModemLines) t.c_cflag &= ~HUPCL;
  const speed_t standard = standardSpeed(baud);
  if (standard != B0) {
    // A custom rate set earlier leaves CIBAUD behind; clearing it makes
    // the input speed follow the output speed.
    t.c_cflag &= ~CIBAUD;
    if (cfsetospeed(&t, standard) != 0) return errno;
    // A line left so by the last run needs no call at all: the settings
    // outlive the close, and every attempt of a command opens afresh.
    const lineFlags wanted = toLineFlags(t);
    if (wanted == current) return 0;
    return applyLine(fd, wanted);
  }
  if (baud <= 0 || baud > UINT32_MAX) return EINVAL;
  const uint32_t custom = static_cast<uint32_t>(baud);
  // The same at a custom rate: when all but the speed fields are as
  // wanted, one read of the two speeds tells whether the call can be
  // skipped. (A driver may store a custom rate that has a B-constant as
  // that constant: the speeds, not the fields, are what count.)
  const lineFlags wanted = toLineFlags(t);
  lineFlags unspeeded = wanted, now = current;
  unspeeded.c_cflag = withoutSpeedFields(unspeeded.c_cflag);
  now.c_cflag = withoutSpeedFields(now.c_cflag);
  uint32_t in = 0, out = 0;
  if (unspeeded == now && readSpeeds(fd, in, out) == 0 && in == custom && out == custom) return 0;
  return applyLineWithCustomSpeed(fd, wanted, custom);
}

// Takes exclusive use of the line unless it is held already: root opens a
// line that another program holds, and giving that program's hold back at
// our close would leave its line open to all. True when this call took it,
// so that the close gives it back. Where the state cannot be read (user-mode
// emulation knows no TIOCGEXCL) it is taken and given back as if free: an
// ordinary user's open has just shown that it is.
bool takeExclusiveUse(int fd) {
  int held = 0;
  if (ioctl(fd, TIOCGEXCL, &held) == 0 && held != 0) return false;
  return ioctl(fd, TIOCEXCL) == 0;
}

// Asks the driver to hand over received bytes at once. An FTDI adapter
// otherwise holds them until its latency timer runs out (16 ms by
// default), and every response arrives that much late. Drivers without
// serial info (ptys, many others) refuse; that costs nothing. True when
// this call turned the flag on, so that the close turns it off again.
bool askLowLatency(int fd) {
  serial_struct info{};
  if (ioctl(fd, TIOCGSERIAL, &info) != 0) return false;
  if (info.flags & ASYNC_LOW_LATENCY) return false;  // already so: nothing to undo
  info.flags |= ASYNC_LOW_LATENCY;
  return ioctl(fd, TIOCSSERIAL, &info) == 0;
}

void dropLowLatency(int fd) {
  serial_struct info{};
  if (ioctl(fd, TIOCGSERIAL, &info) != 0) return;
  info.flags &= ~ASYNC_LOW_LATENCY;
  (void)ioctl(fd, TIOCSSERIAL, &info);
}

}  // namespace

result<serialPort> openSerialPort(const std::string& path, int64_t baud, rs485Mode rs485) {
  // O_NONBLOCK only so that the open does not wait for a carrier.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {{}, openError(errno)};
  serialPort port;
  port.fd = fd;  // from here on, any failure closes it
  port.baud = baud;

  // Exclusive use binds ordinary users only; an advisory lock, as other
  // serial programs take it, binds root too. Taken before the line is
  // touched: a line in someone else's use keeps its settings. It ends with
  // the descriptor, also when the process is killed.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return {{}, lineLocked()};

  lineFlags current;
  if (const int e = readLine(fd, current); e != 0) {
    return {{}, invalidPort(errorf("error getting term settings: {}", wrap(os::systemError(e))))};
  }
  if (const int e = configureLine(fd, current, baud, rs485 == rs485Mode::rtsInverted); e != 0) {
    return {{}, invalidPort(errorf("error configuring port: {}", wrap(os::systemError(e))))};
  }

  // Back to blocking mode (the open's flags are known: no need to read
  // them), exclusive use of the line and low latency; no failure of these
  // stops the attempt. Only what this open turned on is turned off at the
  // close.
  (void)fcntl(fd, F_SETFL, 0);
  port.exclusive = takeExclusiveUse(fd);
  port.lowLatency = askLowLatency(fd);
  // Last, as it may leave something behind (the driver's mode), and before
  // anything is written: a line that cannot switch as asked gets nothing.
  if (rs485 != rs485Mode::off) {
    result<directionSetup> set = setUpDirection(fd, rs485);
    if (set.err) return {{}, set.err};
    port.direction = set.value;
  }
  return {std::move(port), {}};
}

void setPortReadTimeout(serialPort& port, std::chrono::nanoseconds timeout) {
  port.readTimeout = timeout;
}

error flushPortInput(serialPort& port) {
  if (tcflush(port.fd, TCIFLUSH) != 0) return os::systemError(errno);
  return {};
}

ioResult writePort(serialPort& port, std::span<const uint8_t> bytes, os::deadline end) {
  // Non-blocking for the write alone: a blocking write waits for the line
  // as long as the line takes, and a line whose far side stopped reading
  // never does. The port is otherwise blocking, with no other status flag.
  (void)fcntl(port.fd, F_SETFL, O_NONBLOCK);
  const os::writeResult out = os::writeBefore(port.fd, bytes, end);
  (void)fcntl(port.fd, F_SETFL, 0);
  if (out.err) {
    // What the line has not sent by now is stale: it must not reach the
    // module after we gave up on it, and a close would wait for it to drain.
    (void)tcflush(port.fd, TCOFLUSH);
  }
  return {out.count, out.err};
}

ioResult readPort(serialPort& port, std::span<uint8_t> buffer) {
  const os::readResult r = os::readWithin(port.fd, buffer, port.readTimeout);
  if (r.ended) return {0, newError("Port has been closed")};
  return {r.count, r.err};
}

rtsSwitch beginSend(serialPort& port) { return rtsToSend(port.fd, port.direction.mode); }

rtsSwitch endSend(serialPort& port, os::deadline end) {
  return rtsToReceive(port.fd, port.direction.mode, port.baud, end);
}

result<lineSettings> readPortSettings(const serialPort& port) {
  lineFlags flags;
  if (const int e = readLine(port.fd, flags); e != 0) return {{}, os::systemError(e)};
  const termios t = toTermios(flags);
  lineSettings out{0, characterFormat(t)};
  uint32_t baud = 0;
  if (readSpeed(port.fd, baud) == 0) {
    out.baud = baud;
    return {out, {}};
  }
  // No termios2 (user-mode emulation): a standard rate still shows in the
  // flags.
  out.baud = rateOf(cfgetospeed(&t));
  if (out.baud == 0) return {{}, newError("speed unknown")};
  return {out, {}};
}

error closePort(serialPort& port) {
  if (port.fd < 0) return {};
  const int fd = port.fd;
  port.fd = -1;
  // Give exclusivity back first: on a pty it outlives the descriptor. A
  // lock this open did not take is someone else's.
  if (port.exclusive) (void)ioctl(fd, TIOCNXCL);
  port.exclusive = false;
  // The latency flag stays on the port after the close: put it back.
  if (port.lowLatency) dropLowLatency(fd);
  port.lowLatency = false;
  if (::close(fd) != 0) return os::systemError(errno);
  return {};
}

error lineInExclusiveUse() {
  static const error held = withKind(newError("Serial port busy"), errorKind::busy);
  return held;
}

error lineLocked() {
  static const error held = withKind(newError("Serial port busy"), errorKind::busy);
  return held;
}

}  // namespace vandrik::serial
