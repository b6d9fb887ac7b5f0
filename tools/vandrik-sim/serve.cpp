/*
 * Answers one Modbus RTU request as a fault-free module with four coils would. A request passes
 * the length and CRC check, then the optional address query, then the address check, and only then
 * reaches the handler for its function. No state is kept here: the coils come in by value and the
 * new ones go back in the outcome, which the caller must store for a write to last.
 */
#include "serve.h"

#include <algorithm>

#include "framer.h"
#include "vandrik/modbus/framing.h"

namespace vandrik::sim {

namespace {

constexpr uint8_t broadcastUnit = 0;
constexpr uint8_t exceptionIllegalFunction = 0x01;
constexpr uint8_t exceptionIllegalAddress = 0x02;
constexpr uint8_t exceptionIllegalValue = 0x03;

// Joins two bytes, high byte first: 0x01 0x02 gives 0x0102. Nothing is bounds-checked here, so
// serveAt checks the request's length first.
uint16_t field(std::span<const uint8_t> request, size_t offset) {
  return static_cast<uint16_t>(request[offset] << 8 | request[offset + 1]);
}

bool isDiustouQuery(std::span<const uint8_t> request) {
  const modbus::frame query =
      modbus::encodeFrame(modbus::framing::rtu, modbus::requestReadDiustouAddress());
  return std::equal(request.begin(), request.end(), query.begin(), query.end());
}

// Read coils: Modbus checks the quantity (code 3) before the range (code 2).
void readCoils(uint8_t coils, std::span<const uint8_t> request, outcome& out) {
  const uint16_t start = field(request, 2);
  const uint16_t quantity = field(request, 4);
  if (quantity == 0 || quantity > 2000) {
    out.reply = exceptionReply(request[0], request[1], exceptionIllegalValue);
    return;
  }
  // Start 2 with quantity 3 is refused, as only two coils remain from there (4 - 2).
  if (start > 3 || quantity > 4 - start) {
    out.reply = exceptionReply(request[0], request[1], exceptionIllegalAddress);
    return;
  }
  // Coil `start` lands in bit 0: coils 0x05, start 1, quantity 2 give 0x02.
  const uint8_t data = static_cast<uint8_t>((coils >> start) & ((1u << quantity) - 1));
  const uint8_t body[] = {request[0], modbus::functionReadCoils, 1, data};
  out.reply = modbus::appendCRC(body);
}

// Write single coil: the value (code 3) before the address (code 2).
void writeCoil(uint8_t coils, std::span<const uint8_t> request, outcome& out) {
  const uint16_t coil = field(request, 2);
  const uint16_t value = field(request, 4);
  if (value != 0xFF00 && value != 0x0000) {
    out.reply = exceptionReply(request[0], request[1], exceptionIllegalValue);
    return;
  }
  if (coil > 3) {
    out.reply = exceptionReply(request[0], request[1], exceptionIllegalAddress);
    return;
  }
  const uint8_t bit = static_cast<uint8_t>(1u << coil);
  // With coils 0x05, switching coil 1 on gives 0x07 and switching coil 2 off gives 0x01.
  out.coils = value == 0xFF00 ? (coils | bit) : (coils & ~bit);
  out.write = true;
  out.coil = static_cast<uint8_t>(coil);
  // The echo includes the request's own CRC, so none is appended.
  out.reply.assign(request.begin(), request.end());
}

}  // namespace

std::string_view ignoreReasonName(ignoreReason reason) {
  switch (reason) {
    case ignoreReason::crc: return "crc";
    case ignoreReason::address: return "address";
    case ignoreReason::baud: return "baud";
    case ignoreReason::partial: return "partial";
    case ignoreReason::mbap: return "mbap";
  }
  return "?";
}

modbus::frame exceptionReply(uint8_t unit, uint8_t function, uint8_t code) {
  const uint8_t body[] = {unit, static_cast<uint8_t>(function | modbus::exceptionBit), code};
  return modbus::appendCRC(body);
}

outcome serveRequest(const settings& s, uint8_t coils, std::span<const uint8_t> request) {
  return serveAt(s, s.unit, coils, request);
}

outcome serveAt(const settings& s, uint8_t moduleUnit, uint8_t coils,
                std::span<const uint8_t> request) {
  outcome out;
  // Set before any return, so a refused request or an exception hands back the coils unchanged.
  out.coils = coils;
  if (request.size() != requestLengthOf(request) || !modbus::validCRC(request)) {
    out.ignored = ignoreReason::crc;
    return out;
  }
  const uint8_t unit = request[0];
  const uint8_t function = request[1];

  // Must precede the address and broadcast rules: this reply goes out under address 0, which the
  // broadcast rule below would silence.
  if (s.diustou && isDiustouQuery(request)) {
    const uint8_t body[] = {0x00, modbus::functionReadHoldingRegisters, 0x02, 0x00,
                            s.diustouAddress};
    out.answer = true;
    out.reply = modbus::appendCRC(body);
    return out;
  }
  if (unit != broadcastUnit && unit != moduleUnit) {
    out.ignored = ignoreReason::address;
    return out;
  }

  if (function == modbus::functionReadCoils) {
    readCoils(coils, request, out);
  } else if (function == modbus::functionWriteCoil) {
    writeCoil(coils, request, out);
  } else {
    out.reply = exceptionReply(unit, function, exceptionIllegalFunction);
  }
  // A broadcast is carried out but never answered, not even with an exception.
  out.answer = unit != broadcastUnit;
  // The handlers fill in a reply even for a broadcast; only that is dropped, and the switched
  // coils stay.
  if (!out.answer) out.reply.clear();
  return out;
}

}  // namespace vandrik::sim
