// Modbus messages and the RTU frame's CRC: what travels between vandrik and
// the module, before and apart from its framing (framing.h).
//
// Pure functions on byte sequences, no I/O. A message is the unit and the
// PDU (function code, then its data; 16-bit fields high byte first); the
// requests the tool makes have a 5-byte PDU. On a serial line the frame is
// the unit, the PDU and the CRC-16/MODBUS, low byte first. Frames appear
// inside messages as lowercase hex without separators.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vandrik::modbus {

using frame = std::vector<uint8_t>;

// A request or a reply as every framing carries it: the unit (the module's
// address; 0 for the Diustou query) and the PDU, function code first.
struct message {
  uint8_t unit = 0;
  frame pdu;

  bool operator==(const message&) const = default;
};

// A module has four relays, on coils 0 to 3: relay n is coil n - 1.
inline constexpr unsigned relayCount = 4;

inline constexpr uint8_t functionReadCoils = 0x01;
inline constexpr uint8_t functionReadHoldingRegisters = 0x03;
inline constexpr uint8_t functionWriteCoil = 0x05;
inline constexpr uint8_t exceptionBit = 0x80;

// CR LF four times: some modules' parsers resynchronise on it.
inline constexpr std::array<uint8_t, 8> parserClearSequence = {0x0D, 0x0A, 0x0D, 0x0A,
                                                               0x0D, 0x0A, 0x0D, 0x0A};

uint16_t modbusCRC(std::span<const uint8_t> bytes);
frame appendCRC(std::span<const uint8_t> body);
bool validCRC(std::span<const uint8_t> received);

// Reads coils 0 to count - 1.
message requestReadCoils(uint8_t unit, uint16_t count);
message requestWriteCoil(uint8_t unit, uint16_t coil, bool on);
// The Diustou vendor query: holding register 0 of unit 0, whatever the
// module's address. Its reply's PDU is 03 02 00 <address>.
message requestReadDiustouAddress();

// Lowercase hex, two digits per byte, no separators.
std::string hex(std::span<const uint8_t> bytes);

}  // namespace vandrik::modbus
