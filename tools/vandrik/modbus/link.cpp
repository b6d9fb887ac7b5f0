#include "link.h"

#include <string>
#include <utility>

namespace vandrik::modbus {

namespace serial = vandrik::serial;

result<link> openLink(std::string_view port, int64_t baud, serial::rs485Mode rs485) {
  result<serial::serialPort> opened = serial::openSerialPort(std::string(port), baud, rs485);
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

}  // namespace

bool unusableLink(const error& err) {
  return is(err, serial::noRS485Mode()) || is(err, serial::noModemControl());
}

void traceOpen(const link& l, tracer* trace, std::string_view port, int64_t baud) {
  // Reading the settings back costs calls an attempt otherwise does
  // without: only for the trace.
  if (trace == nullptr) return;
  std::visit([&](const auto& kind) { traceOpenOf(kind, trace, port, baud); }, l);
}

void setLinkReadTimeout(link& l, std::chrono::nanoseconds timeout) {
  std::visit([&](auto& kind) { setPortReadTimeout(kind, timeout); }, l);
}

error flushLinkInput(link& l) {
  return std::visit([&](auto& kind) { return flushPortInput(kind); }, l);
}

os::ioResult writeLink(link& l, std::span<const uint8_t> bytes, os::deadline end) {
  return std::visit([&](auto& kind) { return writePort(kind, bytes, end); }, l);
}

error beginLinkSend(link& l, tracer* trace, os::deadline& writeEnd) {
  const serial::rtsSwitch change = std::visit([&](auto& kind) { return beginSend(kind); }, l);
  if (change.switched) writeEnd += emit(trace, rtsEvent{change});
  return change.err;
}

serial::rtsSwitch endLinkSend(link& l, os::deadline end) {
  return std::visit([&](auto& kind) { return endSend(kind, end); }, l);
}

os::ioResult readLink(link& l, std::span<uint8_t> buffer) {
  return std::visit([&](auto& kind) { return readPort(kind, buffer); }, l);
}

error closeLink(link& l) {
  return std::visit([&](auto& kind) { return closePort(kind); }, l);
}

}  // namespace vandrik::modbus
