#include "rs485.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "vandrik/os/syserror.h"

namespace vandrik::serial {

namespace {

// Without the mode or modem control the driver answers ENOTTY; a pty's
// modem-line calls may answer EINVAL, and user-mode emulation ENOSYS for
// calls it does not know.
bool unsupported(int errnum) { return errnum == ENOTTY || errnum == EINVAL || errnum == ENOSYS; }

error setupError(rs485Mode mode, const error& cause) {
  return errorf("-rs485 {}: {}", rs485Name(mode), wrap(cause));
}

result<directionSetup> setUpKernel(int fd) {
  directionSetup out;
  out.mode = rs485Mode::kernel;
  serial_rs485 conf{};
  if (ioctl(fd, TIOCGRS485, &conf) != 0) {
    const int e = errno;
    return {{}, setupError(rs485Mode::kernel, unsupported(e) ? noRS485Mode() : os::systemError(e))};
  }
  out.found = conf.flags;
  out.holds = conf.flags;
  if (conf.flags & SER_RS485_ENABLED) return {out, {}};
  // The other flags (polarity, receiving while sending) and the delays are
  // the system's, as found. The driver writes back what it took.
  conf.flags |= SER_RS485_ENABLED;
  if (ioctl(fd, TIOCSRS485, &conf) != 0) {
    // The 8250 answers the read with zeros and refuses only this.
    const int e = errno;
    return {{}, setupError(rs485Mode::kernel, unsupported(e) ? noRS485Mode() : os::systemError(e))};
  }
  out.holds = conf.flags;
  out.switchedOn = true;
  return {out, {}};
}

// Sets RTS to the level; the errno of a refusal, else 0.
int setRTS(int fd, bool asserted) {
  const int bits = TIOCM_RTS;
  return ioctl(fd, asserted ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? 0 : errno;
}

// RTS's level for a direction in a mode that switches it.
bool rtsLevel(rs485Mode mode, bool sending) { return (mode == rs485Mode::rts) == sending; }

bool switchesRTS(rs485Mode mode) { return mode == rs485Mode::rts || mode == rs485Mode::rtsInverted; }

}  // namespace

std::string_view rs485Name(rs485Mode mode) {
  switch (mode) {
    case rs485Mode::off: return "off";
    case rs485Mode::kernel: return "kernel";
    case rs485Mode::rts: return "rts";
    case rs485Mode::rtsInverted: return "rts-inverted";
  }
  return "off";
}

bool parseRS485Mode(std::string_view word, rs485Mode& mode) {
  for (const rs485Mode m : {rs485Mode::off, rs485Mode::kernel, rs485Mode::rts, rs485Mode::rtsInverted}) {
    if (word == rs485Name(m)) {
      mode = m;
      return true;
    }
  }
  return false;
}

// Made once and never changed: an error is immutable, and `is` compares
// identity.
const error& noRS485Mode() {
  static const error e = newError("the driver has no RS-485 mode");
  return e;
}

const error& noModemControl() {
  static const error e = newError("the line has no modem control to switch RTS");
  return e;
}

result<directionSetup> setUpDirection(int fd, rs485Mode mode) {
  if (mode == rs485Mode::kernel) return setUpKernel(fd);
  directionSetup out;
  out.mode = mode;
  if (!switchesRTS(mode)) return {out, {}};
  // The open raises RTS on most drivers: the transceiver must listen until
  // the first frame. This is also where a line without modem control shows.
  if (const int e = setRTS(fd, rtsLevel(mode, false)); e != 0) {
    return {{}, setupError(mode, unsupported(e) ? noModemControl() : os::systemError(e))};
  }
  return {out, {}};
}

std::chrono::nanoseconds characterTime(int64_t baud) {
  if (baud <= 0) return std::chrono::milliseconds(10);
  return std::chrono::nanoseconds(10'000'000'000LL / baud);
}

bool transmitterDone(const emptyCheck& c, std::chrono::nanoseconds character, emptyBy& how) {
  if (c.lsrAnswered && c.temt) {
    how = emptyBy::transmitter;
    return true;
  }
  if (c.sinceDrained < std::chrono::nanoseconds{0}) return false;
  // The last character may still be in the shift register when the queue
  // drains. A driver that answers but has not said "empty" two character
  // times later never will (an emulated FTDI adapter reports no status).
  const auto wait = c.lsrAnswered ? 2 * character : character;
  if (c.sinceDrained < wait) return false;
  how = emptyBy::drainAndCharacter;
  return true;
}

rtsSwitch rtsToSend(int fd, rs485Mode mode) {
  if (!switchesRTS(mode)) return {};
  rtsSwitch out;
  out.switched = true;
  out.asserted = rtsLevel(mode, true);
  out.sending = true;
  if (const int e = setRTS(fd, out.asserted); e != 0) out.err = errorf("rts: {}", wrap(os::systemError(e)));
  return out;
}

rtsSwitch rtsToReceive(int fd, rs485Mode mode, int64_t baud, os::deadline end) {
  if (!switchesRTS(mode)) return {};
  rtsSwitch out;
  out.switched = true;
  out.asserted = rtsLevel(mode, false);
  const auto character = characterTime(baud);
  const os::deadline written = std::chrono::steady_clock::now();
  os::deadline drained{};
  bool seenDrained = false;
  for (;;) {
    const os::deadline now = std::chrono::steady_clock::now();
    int lsr = 0;
    emptyCheck c;
    c.lsrAnswered = ioctl(fd, TIOCSERGETLSR, &lsr) == 0;
    c.temt = c.lsrAnswered && (lsr & TIOCSER_TEMT) != 0;
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0) queued = 0;
    if (queued > 0) {
      seenDrained = false;
    } else if (!seenDrained) {
      seenDrained = true;
      drained = now;
    }
    if (seenDrained) c.sinceDrained = now - drained;
    if (transmitterDone(c, character, out.how)) break;
    if (now >= end) {
      out.err = newError("transmitter not empty: timed out");
      break;
    }
    // While characters are queued, sleep for most of them; then look often,
    // as RTS must go within about a character time of the last stop bit.
    auto nap = queued > 1 ? (queued - 1) * character : character / 8;
    nap = std::max<std::chrono::nanoseconds>(nap, std::chrono::microseconds(10));
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(nap, end - now));
  }
  out.waited = std::chrono::steady_clock::now() - written;
  if (const int e = setRTS(fd, out.asserted); e != 0 && !out.err) {
    out.err = errorf("rts: {}", wrap(os::systemError(e)));
  }
  return out;
}

}  // namespace vandrik::serial
