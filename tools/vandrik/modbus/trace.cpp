/*
 * Turns the events of an exchange into single text lines and writes them to the tracer's
 * descriptor. `emit` reads the clock once and hands that moment to `traceLine`, which uses it both
 * for the leading time column and, through `eventText`, for the durations inside the line, so the
 * two agree. `std::visit` picks the wording by event type, so an event type that no overload
 * accepts does not compile.
 */
#include "trace.h"

#include <fmt/format.h>

#include <cerrno>

#include "vandrik/modbus/frame.h"

namespace vandrik::modbus {

namespace {

double milliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// now - since in ms, never negative: a clock read before `since` (as a
// test may pass) must not print as "-0.000".
double millisecondsSince(os::deadline since, os::deadline now) {
  return now < since ? 0.0 : milliseconds(now - since);
}

struct eventText {
  os::deadline now;

  std::string operator()(const openEvent& e) const {
    std::string text = fmt::format("open {} {} baud {}", e.device, e.baud, e.format);
    if (e.unread) text += fmt::format(" as asked (not read back: {})", e.unread);
    return text;
  }
  std::string operator()(const openFailure& e) const {
    return fmt::format("open {} failed: {}", e.device, e.err);
  }
  std::string operator()(const writeEvent& e) const {
    std::string text = fmt::format("write {} {}", e.what, hex(e.bytes));
    if (e.err) text += fmt::format(" failed at {}/{}: {}", e.count, e.bytes.size(), e.err);
    return text;
  }
  std::string operator()(const readEvent& e) const {
    // Counted from `e.sent`, not from the start of the trace as the leading column is.
    return fmt::format("read {} after {:.3f} ms", hex(e.bytes), millisecondsSince(e.sent, now));
  }
  std::string operator()(const timeoutEvent& e) const {
    // With 3 of 8 bytes in, this reads "with 3/8 bytes" and the three follow in hex; with none,
    // the line ends at the count.
    std::string text = fmt::format("timeout after {:.3f} ms with {}/{} bytes",
                                   millisecondsSince(e.sent, now), e.arrived.size(), e.want);
    if (!e.arrived.empty()) text += ": " + hex(e.arrived);
    return text;
  }
  std::string operator()(const readFailure& e) const {
    return fmt::format("read failed after {:.3f} ms: {}", millisecondsSince(e.sent, now), e.err);
  }
  std::string operator()(const closeEvent& e) const {
    if (e.err) return fmt::format("close {} failed: {}", e.device, e.err);
    return fmt::format("close {}", e.device);
  }
  std::string operator()(const pauseEvent& e) const {
    // No fixed precision here: 1750 microseconds print as 1.75.
    return fmt::format("pause {} {} ms", e.what, milliseconds(e.length));
  }
  std::string operator()(const rateEvent& e) const { return fmt::format("probe {} baud", e.baud); }
};

}  // namespace

std::string traceLine(const traceEvent& event, os::deadline start, os::deadline now) {
  // Right-aligned to ten characters: 12.3456 ms becomes "12.346" after four spaces. From 1000000
  // ms on, the column widens.
  return fmt::format("trace {:10.3f} ms {}\n", millisecondsSince(start, now),
                     std::visit(eventText{now}, event));
}

void emit(const tracer& t, const traceEvent& event) {
  // Tracing that is off costs neither a clock read nor formatting.
  if (!t.on) return;
  const std::string line = traceLine(event, t.start, std::chrono::steady_clock::now());
  // One write, as a report line: a line is never split by another writer
  // of the same stream, and a failed write is simply lost.
  ssize_t n;
  // An interrupted write that returns -1 took no bytes, so repeating it cannot print the line
  // twice.
  do {
    n = ::write(t.fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace vandrik::modbus
