#include "link.h"

#include <string>
#include <utility>

#include "vandrik/exchange/transaction.h"

namespace vandrik::modbus {

namespace serial = vandrik::serial;

result<link> openLink(const connection& line) {
  if (line.network) {
    std::vector<net::connectFailure> failed;
    result<net::tcpLink> connected = net::connectPeer(
        *line.network, os::deadlineAfter(line.timeout), line.trace != nullptr ? &failed : nullptr);
    for (const net::connectFailure& f : failed) {
      emit(line.trace, connectEvent{net::addressText(f.address), 0, f.err});
    }
    if (connected.err) return {{}, connected.err};
    return {link{std::move(connected.value)}, {}};
  }
  result<serial::serialPort> opened =
      serial::openSerialPort(line.port, line.baud, line.wiring.rs485);
  if (opened.err) return {{}, opened.err};
  return {link{std::move(opened.value)}, {}};
}

namespace {

// The open line of a serial device: the settings it really took, which a
// driver may round or refuse in part; when they cannot be read back, the
// ones asked for and why.
void traceOpenOf(const serial::serialPort& port, tracer* trace, std::string_view device,
                 int64_t baud) {
  const result<serial::lineSettings> got = serial::readPortSettings(port);
  if (got.err) {
    emit(trace, openEvent{device, baud, "8N1", got.err});
  } else {
    emit(trace, openEvent{device, got.value.baud, got.value.format, {}});
  }
  if (port.direction.mode != serial::rs485Mode::off) emit(trace, directionEvent{port.direction});
}

// A connection: the peer's address and this end's port.
void traceOpenOf(const net::tcpLink& link, tracer* trace, std::string_view, int64_t) {
  emit(trace, connectEvent{net::addressText(link.remote), link.localPort, {}});
}

}  // namespace

bool unusableLink(const error& err) {
  return is(err, serial::noRS485Mode()) || is(err, serial::noModemControl());
}

void traceOpen(const link& l, const connection& line) {
  // Reading the settings back costs calls an attempt otherwise does
  // without: only for the trace.
  if (line.trace == nullptr) return;
  std::visit([&](const auto& kind) { traceOpenOf(kind, line.trace, line.port, line.baud); }, l);
}

void setLinkReadTimeout(link& l, std::chrono::nanoseconds timeout) {
  std::visit([&](auto& kind) { setPortReadTimeout(kind, timeout); }, l);
}

namespace {

// A serial line whose flush fails is still the line: stale bytes, if any,
// are then refused by the checks. A connection the flush finds reset or
// closed is over, and saying so now keeps the reset from being spent: the
// next send would only meet a broken pipe.
error flushEnding(serial::serialPort& port) {
  (void)flushPortInput(port);
  return {};
}
error flushEnding(net::tcpLink& link) { return flushPortInput(link); }

}  // namespace

error flushLinkInput(link& l) {
  return std::visit([&](auto& kind) { return flushEnding(kind); }, l);
}

os::ioResult writeLink(link& l, std::span<const uint8_t> bytes, os::deadline end) {
  return std::visit([&](auto& kind) { return writePort(kind, bytes, end); }, l);
}

error beginLinkSend(link& l, tracer* trace, os::deadline& writeEnd) {
  const links::rtsSwitch change = std::visit([&](auto& kind) { return beginSend(kind); }, l);
  if (change.switched) writeEnd += emit(trace, rtsEvent{change});
  return change.err;
}

links::rtsSwitch endLinkSend(link& l, os::deadline end) {
  return std::visit([&](auto& kind) { return endSend(kind, end); }, l);
}

os::ioResult readLink(link& l, std::span<uint8_t> buffer) {
  return std::visit([&](auto& kind) { return readPort(kind, buffer); }, l);
}

error closeLink(link& l) {
  return std::visit([&](auto& kind) { return closePort(kind); }, l);
}

}  // namespace vandrik::modbus
