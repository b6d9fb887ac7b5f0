#include "link.h"

#include <utility>

namespace vandrik::modbus {

namespace serial = vandrik::serial;

result<link> openSerialLink(const std::string& device, int64_t baud, serial::rs485Mode rs485) {
  result<serial::serialPort> opened = serial::openSerialPort(device, baud, rs485);
  if (opened.err) return {{}, opened.err};
  return {link{std::move(opened.value)}, {}};
}

result<link> connectLink(const net::peer& peer, os::deadline end,
                         std::vector<net::connectFailure>* failed) {
  result<net::tcpLink> connected = net::connectPeer(peer, end, failed);
  if (connected.err) return {{}, connected.err};
  return {link{std::move(connected.value)}, {}};
}

bool unusableLink(const error& err) {
  return is(err, serial::noRS485Mode()) || is(err, serial::noModemControl());
}

namespace {

std::string_view writeNameOf(const serial::serialPort&) { return "serial write"; }
std::string_view writeNameOf(const net::tcpLink&) { return "network write"; }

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

std::string_view writeName(const link& l) {
  return std::visit([](const auto& kind) { return writeNameOf(kind); }, l);
}

void setLinkReadTimeout(link& l, std::chrono::nanoseconds timeout) {
  std::visit([&](auto& kind) { setPortReadTimeout(kind, timeout); }, l);
}

error flushLinkInput(link& l) {
  return std::visit([&](auto& kind) { return flushEnding(kind); }, l);
}

os::ioResult writeLink(link& l, std::span<const uint8_t> bytes, os::deadline end) {
  return std::visit([&](auto& kind) { return writePort(kind, bytes, end); }, l);
}

links::rtsSwitch beginLinkSend(link& l) {
  return std::visit([&](auto& kind) { return beginSend(kind); }, l);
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
