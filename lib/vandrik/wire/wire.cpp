#include "wire.h"

#include <algorithm>
#include <variant>

#include "vandrik/modbus/frame.h"
#include "vandrik/net/address.h"

namespace vandrik::modbus {

frameSent sendFrame(link& port, std::span<const uint8_t> bytes, os::deadline& writeEnd,
                    tracer* trace, std::string_view name) {
  frameSent out;
  const links::rtsSwitch toSend = beginLinkSend(port);
  if (toSend.switched) writeEnd += emit(trace, rtsEvent{toSend});
  if (toSend.err) {
    out.toSend = toSend.err;
    return out;
  }
  const os::ioResult w = writeLink(port, bytes, writeEnd);
  // RTS goes back at once, on every path: a late release loses the start
  // of the reply, a forgotten one holds the bus.
  const links::rtsSwitch back = endLinkSend(port, writeEnd);
  out.at = std::chrono::steady_clock::now();
  out.count = w.count;
  out.write = w.err ? w.err : w.count == bytes.size() ? error{} : newError("short write");
  writeEnd += emit(trace, writeEvent{name, bytes, w.count, out.write});
  if (back.switched) writeEnd += emit(trace, rtsEvent{back});
  out.back = back.err;
  return out;
}

result<size_t> readOnce(link& port, std::span<uint8_t> into, os::deadline& end, tracer* trace,
                        os::deadline sent) {
  // A read waits no longer than the deadline leaves: a timeout shorter
  // than the read's step (a scan's) is kept as given.
  setLinkReadTimeout(port, std::min<std::chrono::nanoseconds>(
                               readStep, end - std::chrono::steady_clock::now()));
  const os::ioResult r = readLink(port, into);
  if (r.err) {
    emit(trace, readFailure{r.err, sent});
    // A failure told already (a reset, which callers tell by identity)
    // stays the very value.
    if (kindOf(r.err).kind != errorKind::none) return {0, r.err};
    return {0, withKind(r.err, std::holds_alternative<net::tcpLink>(port) ? errorKind::network
                                                                            : errorKind::io)};
  }
  // The trace's time is not the far side's: it does not count against
  // the deadline.
  if (r.count > 0) end += emit(trace, readEvent{into.first(r.count), sent});
  return {r.count, {}};
}

error readFrame(link& port, std::span<uint8_t> frame, size_t& count, os::deadline end,
                tracer* trace, os::deadline sent) {
  const size_t from = count;
  while (count < frame.size()) {
    if (std::chrono::steady_clock::now() > end) {
      emit(trace, timeoutEvent{frame.first(count), frame.size(), sent});
      return withKind(
          errorf("timeout after reading {}/{} bytes", count - from, frame.size() - from),
          errorKind::timeout);
    }
    const result<size_t> r = readOnce(port, frame.subspan(count), end, trace, sent);
    if (r.err) return r.err;
    count += r.value;
  }
  return {};
}

error readEcho(link& port, std::span<const uint8_t> sentBytes, os::deadline& end, tracer* trace,
               os::deadline sent) {
  modbus::frame echo(sentBytes.size());
  size_t count = 0;
  const error err = readFrame(port, echo, count, end, nullptr, sent);
  end += emit(trace, echoEvent{std::span<const uint8_t>(echo).first(count), echo.size(), sent});
  if (err) return errorf("echo: {}", wrap(err));
  if (!std::equal(echo.begin(), echo.end(), sentBytes.begin(), sentBytes.end())) {
    return withKind(
        errorf("echo differs from what was sent: sent {}, read {}", hex(sentBytes), hex(echo)),
        errorKind::mismatch);
  }
  return {};
}

void traceSerialOpen(const serial::serialPort& port, std::string_view device, int64_t baud,
                     tracer* trace) {
  if (trace == nullptr) return;
  const result<serial::lineSettings> got = serial::readPortSettings(port);
  if (got.err) {
    emit(trace, openEvent{device, baud, "8N1", got.err});
  } else {
    emit(trace, openEvent{device, got.value.baud, got.value.format, {}});
  }
  if (port.direction.mode != serial::rs485Mode::off) emit(trace, directionEvent{port.direction});
}

void traceConnect(const net::tcpLink& link, tracer* trace) {
  if (trace == nullptr) return;
  emit(trace, connectEvent{net::addressText(link.remote), link.localPort, {}});
}

void traceConnectFailures(const std::vector<net::connectFailure>& failed, tracer* trace) {
  for (const net::connectFailure& f : failed) {
    emit(trace, connectEvent{net::addressText(f.address), 0, f.err});
  }
}

}  // namespace vandrik::modbus
