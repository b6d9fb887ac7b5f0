// Modbus RTU frames: the bytes that travel between vandrik and the module.
//
// Pure functions on byte sequences, no I/O. Requests are 8 bytes: a 6-byte
// body (16-bit fields high byte first) and the CRC-16/MODBUS, low byte first.
// Frames appear inside messages as lowercase hex without separators.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vandrik::modbus {

using frame = std::vector<uint8_t>;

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
frame requestReadCoils(uint8_t unit, uint16_t count);
frame requestWriteCoil(uint8_t unit, uint16_t coil, bool on);
frame requestReadDiustouAddress();

// Lowercase hex, two digits per byte, no separators.
std::string hex(std::span<const uint8_t> bytes);

}  // namespace vandrik::modbus
