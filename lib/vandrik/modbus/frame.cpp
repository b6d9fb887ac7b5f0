/*
 * Builds the request messages the tool sends, and computes, appends and checks the CRC that closes
 * an RTU frame. appendCRC and validCRC both rest on modbusCRC and both put the low byte first, so
 * a frame made by one passes the other. Nothing here keeps state between calls.
 */
#include "frame.h"

namespace vandrik::modbus {

uint16_t modbusCRC(std::span<const uint8_t> bytes) {
  // Bit by bit over the reflected polynomial 0x8005; no table, no final XOR.
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) {
      if (crc & 1) {
        // 0xA001 is 0x8005 with its bits reversed, to match the shift to the right.
        crc = static_cast<uint16_t>((crc >> 1) ^ 0xA001);
      } else {
        crc = static_cast<uint16_t>(crc >> 1);
      }
    }
  }
  return crc;
}

frame appendCRC(std::span<const uint8_t> body) {
  frame out(body.begin(), body.end());
  const uint16_t crc = modbusCRC(body);
  out.push_back(static_cast<uint8_t>(crc & 0xFF));
  out.push_back(static_cast<uint8_t>(crc >> 8));
  return out;
}

bool validCRC(std::span<const uint8_t> received) {
  // Two bytes or fewer leave no body before the CRC; refusing them here also keeps the subtraction
  // below from wrapping.
  if (received.size() <= 2) return false;
  const size_t n = received.size() - 2;
  const uint16_t crc = modbusCRC(received.first(n));
  return received[n] == (crc & 0xFF) && received[n + 1] == (crc >> 8);
}

message requestReadCoils(uint8_t unit, uint16_t count) {
  return {unit,
          {functionReadCoils, 0x00, 0x00, static_cast<uint8_t>(count >> 8),
           static_cast<uint8_t>(count & 0xFF)}};
}

// Coil 2 on gives the PDU 05 00 02 ff 00; off differs only in the fourth byte, 00.
message requestWriteCoil(uint8_t unit, uint16_t coil, bool on) {
  return {unit,
          {functionWriteCoil, static_cast<uint8_t>(coil >> 8), static_cast<uint8_t>(coil & 0xFF),
           static_cast<uint8_t>(on ? 0xFF : 0x00), 0x00}};
}

message requestReadDiustouAddress() {
  return {0x00, {functionReadHoldingRegisters, 0x00, 0x00, 0x00, 0x01}};
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

}  // namespace vandrik::modbus
