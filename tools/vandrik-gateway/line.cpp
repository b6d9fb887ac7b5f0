#include "line.h"

#include <poll.h>

#include <algorithm>
#include <variant>

#include "vandrik/modbus/framing.h"
#include "vandrik/net/address.h"
#include "vandrik/quote.h"
#include "vandrik/wire/wire.h"

namespace vandrik::gateway {

namespace {

using modbus::frame;
using modbus::link;

// A reply whose end only the line's silence shows, behind a serial server:
// the network's jitter is far longer than t3.5 at any rate.
constexpr std::chrono::milliseconds networkSilence{25};
// A whole RTU frame at most: the unit, 253 bytes of PDU, the CRC.
constexpr size_t maxFrame = 1 + maxPDU + 2;

bool overNetwork(const link& l) { return std::holds_alternative<net::tcpLink>(l); }

// Whether the serial device has hung up (an adapter unplugged, the far
// end of a pty gone): its reads then end or fail with EIO, in the tool's
// words ("Port has been closed"), which in the log would read as if the
// gateway had closed it.
bool hungUp(const link& l) {
  if (overNetwork(l)) return false;
  pollfd p{lineDescriptor(l), 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

forwarded lostWith(const link& l, error err) {
  return {outcome::lost, {}, hungUp(l) ? newError("hang-up") : std::move(err)};
}
forwarded failedWith(error err) { return {outcome::failed, {}, std::move(err)}; }

// A read's failure (modbus/wire.h): the unit's when it is a timeout or a
// mismatch, the line's otherwise.
forwarded readFailed(const link& l, error err) {
  const errorKind kind = kindOf(err).kind;
  if (kind == errorKind::timeout || kind == errorKind::mismatch) return failedWith(std::move(err));
  return lostWith(l, std::move(err));
}

// Reads on from byte `count` until the line has been silent for
// `silence`, the frame is full, or `end` passes.
error readUntilSilent(link& l, std::span<uint8_t> frame, size_t& count,
                      std::chrono::nanoseconds silence, os::deadline end, modbus::tracer* trace,
                      os::deadline sent) {
  while (count < frame.size() && std::chrono::steady_clock::now() < end) {
    modbus::setLinkReadTimeout(l, silence);
    const os::ioResult r = modbus::readLink(l, frame.subspan(count));
    if (r.err) {
      modbus::emit(trace, modbus::readFailure{r.err, sent});
      return r.err;
    }
    if (r.count == 0) return {};
    end += modbus::emit(trace, modbus::readEvent{frame.subspan(count, r.count), sent});
    count += r.count;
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
    modbus::traceSerialOpen(std::get<serial::serialPort>(opened.value), s.port, s.baud, trace);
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
  modbus::traceConnectFailures(failed, trace);
  if (connected.err) return {{}, errorf("connect {}", wrap(connected.err))};
  modbus::traceConnect(std::get<net::tcpLink>(connected.value), trace);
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
  if (error err = modbus::flushLinkInput(l)) return lostWith(l, err);
  const frame framed = modbus::encodeFrame(modbus::framing::rtu, {request.unit, request.pdu});
  const std::string name = fmt::format("request of {}", client);
  os::deadline writeEnd = os::deadlineAfter(s.timeout);
  const modbus::frameSent sent = modbus::sendFrame(l, framed, writeEnd, trace, name);
  if (sent.toSend) return lostWith(l, sent.toSend);
  if (sent.write) {
    const error err = errorf("{}: wrote {}/{}: {}", modbus::writeName(l), sent.count,
                             framed.size(), wrap(sent.write));
    // A line that does not take a frame in a unit's time is stuck, not gone.
    return sent.write.message() == "timed out" ? failedWith(err) : lostWith(l, err);
  }
  if (sent.back) return lostWith(l, sent.back);

  os::deadline end = os::deadlineAfter(s.timeout);
  if (s.echo) {
    if (error err = modbus::readEcho(l, framed, end, trace, sent.at)) return readFailed(l, err);
  }
  if (request.unit == 0) return {outcome::broadcast, {}, {}};

  frame reply(3);
  size_t count = 0;
  if (error err = modbus::readFrame(l, reply, count, end, trace, sent.at)) return readFailed(l, err);
  if (reply[0] != request.unit) {
    return failedWith(errorf("response address {}, want {}", reply[0], request.unit));
  }
  const uint8_t function = request.pdu[0];
  if ((reply[1] & ~modbus::exceptionBit) != (function & ~modbus::exceptionBit)) {
    return failedWith(errorf("unexpected Modbus function 0x{:02X}", reply[1]));
  }
  const std::optional<size_t> pdu = modbus::publicReplyPDULength(reply[1], reply[2]);
  if (pdu) {
    reply.resize(modbus::frameSize(modbus::framing::rtu, *pdu));
    if (error err = modbus::readFrame(l, reply, count, end, trace, sent.at)) {
      if (kindOf(err).kind == errorKind::timeout) {
        return failedWith(newError("timeout in the middle of the reply"));
      }
      return lostWith(l, err);
    }
  } else {
    const std::chrono::nanoseconds silence =
        overNetwork(l) ? std::chrono::nanoseconds(networkSilence) : standardGap(s.baud);
    reply.resize(maxFrame);
    const error err = readUntilSilent(l, reply, count, silence, end, trace, sent.at);
    reply.resize(count);
    if (err) return lostWith(l, err);
  }
  const result<modbus::message> decoded = modbus::decodeFrame(modbus::framing::rtu, reply);
  if (decoded.err) return failedWith(decoded.err);
  if (decoded.value.pdu.empty()) return failedWith(newError("response without a function code"));
  return {outcome::answered, decoded.value.pdu, {}};
}

}  // namespace vandrik::gateway
