/*
 * Turns line events into text and puts them out in single writes. emit reads the clock, traceLine
 * formats the event through the eventText visitor, and the result is either appended to the
 * tracer's kept string or written at once. The dropped count links the functions: a failed write
 * raises it, and a successful write that carried the count resets it. releaseKept ends a spell of
 * keeping, and the two tell functions report a count still owed when no further event will carry
 * it.
 */
#include "trace.h"

#include <fmt/format.h>

#include <poll.h>

#include <cerrno>

#include "vandrik/modbus/frame.h"
#include "vandrik/options/values.h"
#include "vandrik/os/write.h"
#include "vandrik/quote.h"

namespace vandrik::modbus {

namespace {

// The floating-point period keeps the fraction: 183000 ns gives 0.183, where whole milliseconds
// would give 0.
double milliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// now - since in ms, never negative: a clock read before `since` (as a
// test may pass) must not print as "-0.000".
double millisecondsSince(os::deadline since, os::deadline now) {
  return now < since ? 0.0 : milliseconds(now - since);
}

// The visitor needs an overload for each alternative of traceEvent, or std::visit does not
// compile. `now` is the same clock reading as the line's own stamp, so the two times agree: a read
// stamped 4.930 "after 4.689" answers a frame written at 0.241.
struct eventText {
  os::deadline now;

  std::string operator()(const openEvent& e) const {
    std::string text = fmt::format("open {} {} baud {}", printablePath(e.device), e.baud, e.format);
    if (e.unread) text += fmt::format(" as asked (not read back: {})", e.unread);
    return text;
  }
  std::string operator()(const openFailure& e) const {
    return fmt::format("open {} failed: {}", printablePath(e.device), e.err);
  }
  std::string operator()(const writeEvent& e) const {
    std::string text = fmt::format("write {} {}", e.what, hex(e.bytes));
    // The hex above is the whole frame even on failure; the count tells how much of it was taken,
    // as in "failed at 3/8".
    if (e.err) text += fmt::format(" failed at {}/{}: {}", e.count, e.bytes.size(), e.err);
    return text;
  }
  std::string operator()(const readEvent& e) const {
    return fmt::format("read {} after {:.3f} ms", hex(e.bytes), millisecondsSince(e.sent, now));
  }
  std::string operator()(const timeoutEvent& e) const {
    std::string text = fmt::format("timeout after {:.3f} ms with {}/{} bytes",
                                   millisecondsSince(e.sent, now), e.arrived.size(), e.want);
    if (!e.arrived.empty()) text += ": " + hex(e.arrived);
    return text;
  }
  std::string operator()(const readFailure& e) const {
    return fmt::format("read failed after {:.3f} ms: {}", millisecondsSince(e.sent, now), e.err);
  }
  std::string operator()(const closeEvent& e) const {
    if (e.err) return fmt::format("close {} failed: {}", printablePath(e.device), e.err);
    return fmt::format("close {}", printablePath(e.device));
  }
  std::string operator()(const pauseEvent& e) const {
    return fmt::format("pause {} {} ms", e.what, milliseconds(e.length));
  }
  std::string operator()(const rateEvent& e) const { return fmt::format("probe {} baud", e.baud); }
  std::string operator()(const scanTimeoutEvent& e) const {
    const std::string t = options::formatDuration(e.timeout);
    // The order decides the wording: a given timeout is told as such even if a rate is set, and
    // only then does a rate of 0 mean the network default.
    if (e.given) return fmt::format("scan timeout {} per address: -timeout", t);
    if (e.baud == 0) return fmt::format("scan timeout {} per address: the network default", t);
    return fmt::format("scan timeout {} per address: 17.5 characters at {} baud + 20ms", t, e.baud);
  }
  std::string operator()(const directionEvent& e) const {
    const serial::directionSetup& d = e.setup;
    if (d.mode == serial::rs485Mode::kernel) {
      // Without a change there is only one flags value to show; the form with the arrow is for an
      // open that switched the mode on.
      if (!d.switchedOn) return fmt::format("rs485 kernel flags 0x{:x}: on already", d.found);
      return fmt::format("rs485 kernel flags 0x{:x} -> 0x{:x}: left on after the close", d.found,
                         d.holds);
    }
    // This is the idle level, while receiving: the inverted mode holds RTS on then, and the other
    // modes that get here hold it off.
    const bool rtsOn = d.mode == serial::rs485Mode::rtsInverted;
    return fmt::format("rs485 {}: rts {} (receive)", serial::rs485Name(d.mode), rtsOn ? "on" : "off");
  }
  std::string operator()(const rtsEvent& e) const {
    const links::rtsSwitch& c = e.change;
    std::string text = fmt::format("rts {} ({})", c.asserted ? "on" : "off",
                                   c.sending ? "send" : "receive");
    // The wait after the write belongs to a successful switch back to receive. A switch to send
    // has none to tell, and a failed one ends with its error instead.
    if (!c.sending && !c.err) {
      text += c.how == links::emptyBy::transmitter ? ": transmitter empty"
                                                     : ": output drained, then a character time";
      text += fmt::format(" {:.3f} ms after the write", milliseconds(c.waited));
    }
    if (c.err) text += fmt::format(" failed: {}", c.err);
    return text;
  }
  std::string operator()(const echoEvent& e) const {
    // Fewer bytes than wanted means the deadline ended the wait: three of an eight-byte frame show
    // as "(3/8 bytes)".
    if (e.bytes.size() < e.want) {
      return fmt::format("echo {} ({}/{} bytes) when the wait ended after {:.3f} ms", hex(e.bytes),
                         e.bytes.size(), e.want, millisecondsSince(e.sent, now));
    }
    return fmt::format("echo {} after {:.3f} ms", hex(e.bytes), millisecondsSince(e.sent, now));
  }
  std::string operator()(const resolveEvent& e) const {
    if (e.err) return fmt::format("resolve {} failed: {}", e.host, e.err);
    return fmt::format("resolve {}: {}", e.host, e.addresses);
  }
  std::string operator()(const connectEvent& e) const {
    if (e.err) return fmt::format("connect {} failed: {}", e.peer, e.err);
    return fmt::format("connect {} from port {}", e.peer, e.localPort);
  }
  std::string operator()(const waitEvent& e) const {
    return fmt::format("wait {:.3f} ms for the line (held: {}){}", milliseconds(e.waited), e.heldBy,
                       e.gaveUp ? ": gave up" : "");
  }
  std::string operator()(const refusedEvent& e) const {
    // count may exceed the bytes held: 300 heard with 32 kept prints "300 bytes", the 32 in hex,
    // then "..." for the rest.
    if (!e.frame) {
      return fmt::format("refused {} {} of no reply: {}{}", e.count,
                         e.count == 1 ? "byte" : "bytes", hex(e.bytes),
                         e.count > e.bytes.size() ? "..." : "");
    }
    // The unit is compared first, so the function wording below is reached by a frame of the right
    // unit.
    if (!e.bytes.empty() && e.bytes[0] != e.unit) {
      return fmt::format("refused {}: a reply from unit {}, not {}", hex(e.bytes), e.bytes[0],
                         e.unit);
    }
    // The size check keeps a frame shorter than two bytes from being read past its end; its
    // function then shows as 0x00.
    const uint8_t function = e.bytes.size() > 1 ? e.bytes[1] : 0;
    return fmt::format("refused {}: function 0x{:02X}, not asked", hex(e.bytes), function);
  }
  std::string operator()(const droppedEvent& e) const {
    return fmt::format("dropped {} {}: no room on the trace's output", e.lines,
                       e.lines == 1 ? "line" : "lines");
  }
};

// The count of lines dropped so far, as its line.
std::string droppedLine(const tracer& t) {
  return traceLine(droppedEvent{t.dropped}, t.start, std::chrono::steady_clock::now());
}

}  // namespace

// A descriptor that says it has room takes a line whole: a pipe with room
// has a free page, and a line is far shorter.
bool writeWithoutWaiting(int fd, std::string_view text) {
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // A failed poll, or a descriptor that shows only an error or a hang-up, counts as no room here,
  // whereas os::roomNow counts it as room.
  if (ready <= 0 || (p.revents & POLLOUT) == 0) return false;
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(text.size());
}

std::string traceLine(const traceEvent& event, os::deadline start, os::deadline now) {
  return fmt::format("trace {:10.3f} ms {}\n", millisecondsSince(start, now),
                     std::visit(eventText{now}, event));
}

void releaseKept(tracer& t) {
  if (t.kept == nullptr) return;
  // The string belongs to the caller, so it is emptied and let go, not freed. The clear is needed
  // because a moved-from string may still hold text. With kept null, later events are written
  // directly again, even if nothing had been kept.
  std::string text = std::move(*t.kept);
  t.kept->clear();
  t.kept = nullptr;
  if (text.empty()) return;
  // The count takes its stamp at the release, so it can show a later time than the kept lines that
  // follow it.
  if (t.dropped > 0) text.insert(0, droppedLine(t));
  if (writeWithoutWaiting(t.fd, text)) {
    t.dropped = 0;
  } else {
    ++t.dropped;
  }
}

void tellDropped(tracer& t) {
  // Keeps a run that lost nothing from ending with "dropped 0 lines".
  if (t.dropped == 0) return;
  if (writeWithoutWaiting(t.fd, droppedLine(t))) t.dropped = 0;
}

void tellDroppedBeforeError(tracer& t) {
  if (t.dropped == 0) return;
  const std::string line = droppedLine(t);
  // No deadline, as the error line has none: the bounded write's loop,
  // which also waits for room on a descriptor in non-blocking mode.
  const os::writeResult w = os::writeBefore(
      t.fd, std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()),
      os::deadline::max());
  // No wake descriptor is passed, so a result without an error means the whole line went out. On
  // an error the count stays as it was.
  if (!w.err) t.dropped = 0;
}

std::chrono::nanoseconds emit(tracer* t, const traceEvent& event) {
  if (t == nullptr) return {};
  const os::deadline now = std::chrono::steady_clock::now();
  // While lines are kept the descriptor is not touched and the dropped count neither told nor
  // changed; releaseKept deals with both.
  if (t->kept != nullptr) {
    t->kept->append(traceLine(event, t->start, now));
    return std::chrono::steady_clock::now() - now;
  }
  std::string text;
  // The count shares this event's clock reading and its write, so both lines carry the same stamp
  // and no other writer comes between them.
  if (t->dropped > 0) text = traceLine(droppedEvent{t->dropped}, t->start, now);
  text += traceLine(event, t->start, now);
  // One write, as a report line: a line is never split by another writer
  // of the same stream.
  if (writeWithoutWaiting(t->fd, text)) {
    t->dropped = 0;
  } else {
    // The earlier count was in the text that failed, so it is still owed: after four lost lines
    // this makes five, and the next line that gets out says so.
    ++t->dropped;
  }
  // Covers the formatting as well as the write, since both delay a caller that is timing a
  // response.
  return std::chrono::steady_clock::now() - now;
}

}  // namespace vandrik::modbus
