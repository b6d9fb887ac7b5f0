#include "line.h"

#include <algorithm>
#include <variant>

#include "vandrik/modbus/framing.h"
#include "vandrik/net/address.h"
#include "vandrik/quote.h"

namespace vandrik::gateway {

namespace {

using modbus::frame;
using modbus::link;

// The step of a read: each waits at most this long, so that the deadline
// is looked at often.
constexpr std::chrono::milliseconds readStep{50};
// A reply whose end only the line's silence shows, behind a serial server:
// the network's jitter is far longer than t3.5 at any rate.
constexpr std::chrono::milliseconds networkSilence{25};
// A whole RTU frame at most: the unit, 253 bytes of PDU, the CRC.
constexpr size_t maxFrame = 1 + maxPDU + 2;

bool overNetwork(const link& l) { return std::holds_alternative<net::tcpLink>(l); }

forwarded lostWith(error err) { return {outcome::lost, {}, std::move(err)}; }
forwarded failedWith(error err) { return {outcome::failed, {}, std::move(err)}; }

// Reads until `bytes` holds `want` bytes or `end` passes. A read error is
// the line's; a timeout is the unit's.
struct readEnd {
  bool timedOut = false;
  error lineErr;
};
readEnd readUntil(link& l, frame& bytes, size_t want, os::deadline end, modbus::tracer* trace,
                  os::deadline sent) {
  while (bytes.size() < want) {
    const os::deadline now = std::chrono::steady_clock::now();
    if (now > end) {
      modbus::emit(trace, modbus::timeoutEvent{bytes, want, sent});
      return {true, {}};
    }
    modbus::setLinkReadTimeout(l, std::min<std::chrono::nanoseconds>(readStep, end - now));
    const size_t had = bytes.size();
    bytes.resize(want);
    const os::ioResult r = modbus::readLink(l, std::span(bytes).subspan(had));
    bytes.resize(had + r.count);
    if (r.err) {
      modbus::emit(trace, modbus::readFailure{r.err, sent});
      return {false, r.err};
    }
    if (r.count > 0) {
      end += modbus::emit(trace, modbus::readEvent{std::span(bytes).subspan(had), sent});
    }
  }
  return {};
}

// Reads on until the line has been silent for `silence`, the frame is as
// long as a frame can be, or `end` passes.
error readUntilSilent(link& l, frame& bytes, std::chrono::nanoseconds silence, os::deadline end,
                      modbus::tracer* trace, os::deadline sent) {
  while (bytes.size() < maxFrame && std::chrono::steady_clock::now() < end) {
    modbus::setLinkReadTimeout(l, silence);
    const size_t had = bytes.size();
    bytes.resize(maxFrame);
    const os::ioResult r = modbus::readLink(l, std::span(bytes).subspan(had));
    bytes.resize(had + r.count);
    if (r.err) {
      modbus::emit(trace, modbus::readFailure{r.err, sent});
      return r.err;
    }
    if (r.count == 0) return {};
    end += modbus::emit(trace, modbus::readEvent{std::span(bytes).subspan(had), sent});
  }
  return {};
}

}  // namespace

result<link> openLine(const settings& s, modbus::tracer* trace) {
  if (!s.network) {
    result<link> opened = modbus::openSerialLink(s.port, s.baud, s.rs485);
    if (opened.err) {
      modbus::emit(trace, modbus::openFailure{s.port, opened.err});
      return {{}, errorf("open {}: {}", printablePath(s.port), wrap(opened.err))};
    }
    if (trace != nullptr) {
      const auto& port = std::get<serial::serialPort>(opened.value);
      const result<serial::lineSettings> got = serial::readPortSettings(port);
      if (got.err) {
        modbus::emit(trace, modbus::openEvent{s.port, s.baud, "8N1", got.err});
      } else {
        modbus::emit(trace, modbus::openEvent{s.port, got.value.baud, got.value.format, {}});
      }
      if (port.direction.mode != serial::rs485Mode::off) {
        modbus::emit(trace, modbus::directionEvent{port.direction});
      }
    }
    return opened;
  }
  // The server's name is resolved at each open: a serial server that came
  // back may have come back elsewhere.
  result<std::vector<net::socketAddress>> found = net::resolvePeer(*s.network);
  if (found.err) return {{}, errorf("connect {}", wrap(found.err))};
  const net::peer p{*s.network, std::move(found.value)};
  std::vector<net::connectFailure> failed;
  result<link> connected = modbus::connectLink(p, os::deadlineAfter(s.timeout),
                                               trace != nullptr ? &failed : nullptr);
  for (const net::connectFailure& f : failed) {
    modbus::emit(trace, modbus::connectEvent{net::addressText(f.address), 0, f.err});
  }
  if (connected.err) return {{}, errorf("connect {}", wrap(connected.err))};
  const auto& tcp = std::get<net::tcpLink>(connected.value);
  modbus::emit(trace, modbus::connectEvent{net::addressText(tcp.remote), tcp.localPort, {}});
  return connected;
}

void closeLine(link& l, const settings& s, modbus::tracer* trace) {
  const error err = modbus::closeLink(l);
  modbus::emit(trace, modbus::closeEvent{s.port, err});
}

int lineDescriptor(const link& l) {
  return std::visit([](const auto& kind) { return kind.fd; }, l);
}

forwarded forward(link& l, const settings& s, modbus::tracer* trace, const clientRequest& request,
                  std::string_view client) {
  // Whatever came unasked (a late reply to a request that timed out) must
  // not pass for this one's.
  if (error err = modbus::flushLinkInput(l)) return lostWith(err);
  const frame framed = modbus::encodeFrame(modbus::framing::rtu, {request.unit, request.pdu});
  const std::string name = fmt::format("request of {}", client);
  os::deadline writeEnd = os::deadlineAfter(s.timeout);

  const links::rtsSwitch toSend = modbus::beginLinkSend(l);
  if (toSend.switched) writeEnd += modbus::emit(trace, modbus::rtsEvent{toSend});
  if (toSend.err) return lostWith(toSend.err);
  const os::ioResult w = modbus::writeLink(l, framed, writeEnd);
  // RTS goes back at once, on every path: a forgotten one holds the bus.
  const links::rtsSwitch back = modbus::endLinkSend(l, writeEnd);
  const os::deadline sent = std::chrono::steady_clock::now();
  const error writeErr =
      w.err ? w.err : w.count == framed.size() ? error{} : newError("short write");
  modbus::emit(trace, modbus::writeEvent{name, framed, w.count, writeErr});
  if (back.switched) modbus::emit(trace, modbus::rtsEvent{back});
  if (writeErr) {
    const error err = errorf("{}: wrote {}/{}: {}", modbus::writeName(l), w.count, framed.size(),
                             wrap(writeErr));
    // A line that does not take a frame in a unit's time is stuck, not gone.
    return w.err && w.err.message() == "timed out" ? failedWith(err) : lostWith(err);
  }
  if (back.err) return lostWith(back.err);

  os::deadline end = os::deadlineAfter(s.timeout);
  if (s.echo) {
    frame echo;
    const readEnd got = readUntil(l, echo, framed.size(), end, nullptr, sent);
    end += modbus::emit(trace, modbus::echoEvent{echo, framed.size(), sent});
    if (got.lineErr) return lostWith(errorf("echo: {}", wrap(got.lineErr)));
    if (got.timedOut) return failedWith(newError("echo: timeout"));
    if (echo != framed) {
      return failedWith(errorf("echo differs from what was sent: sent {}, read {}",
                               modbus::hex(framed), modbus::hex(echo)));
    }
  }
  if (request.unit == 0) return {outcome::broadcast, {}, {}};

  frame reply;
  readEnd got = readUntil(l, reply, 3, end, trace, sent);
  if (got.lineErr) return lostWith(got.lineErr);
  if (got.timedOut) {
    return failedWith(errorf("timeout after reading {}/3 bytes", reply.size()));
  }
  if (reply[0] != request.unit) {
    return failedWith(errorf("response address {}, want {}", reply[0], request.unit));
  }
  const uint8_t function = request.pdu[0];
  if ((reply[1] & ~modbus::exceptionBit) != (function & ~modbus::exceptionBit)) {
    return failedWith(errorf("unexpected Modbus function 0x{:02X}", reply[1]));
  }
  const std::optional<size_t> pdu = modbus::publicReplyPDULength(reply[1], reply[2]);
  if (pdu) {
    got = readUntil(l, reply, modbus::frameSize(modbus::framing::rtu, *pdu), end, trace, sent);
    if (got.lineErr) return lostWith(got.lineErr);
    if (got.timedOut) return failedWith(newError("timeout in the middle of the reply"));
  } else {
    const std::chrono::nanoseconds silence =
        overNetwork(l) ? std::chrono::nanoseconds(networkSilence) : standardGap(s.baud);
    if (error err = readUntilSilent(l, reply, silence, end, trace, sent)) return lostWith(err);
  }
  const result<modbus::message> decoded = modbus::decodeFrame(modbus::framing::rtu, reply);
  if (decoded.err) return failedWith(decoded.err);
  if (decoded.value.pdu.empty()) return failedWith(newError("response without a function code"));
  return {outcome::answered, decoded.value.pdu, {}};
}

}  // namespace vandrik::gateway
