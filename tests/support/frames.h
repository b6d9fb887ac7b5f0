// Frames written in tests as hex text, the way the transcript shows them.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "vandrik/modbus/frame.h"
#include "vandrik/modbus/framing.h"

namespace vandrik::support {

// Bytes written as numbers: {0x01, 0x05} → a frame.
inline modbus::frame bytes(std::initializer_list<int> list) {
  modbus::frame out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// "0101" → {0x01, 0x01}; pairs of hex digits, no separators.
inline modbus::frame fromHex(const std::string& text) {
  modbus::frame out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A message as the serial line carries it: unit, PDU, CRC.
inline modbus::frame rtuFrame(const modbus::message& m) {
  return modbus::encodeFrame(modbus::framing::rtu, m);
}

// A body in hex with its CRC appended, as hex.
inline std::string withCRC(const std::string& body) {
  return modbus::hex(modbus::appendCRC(fromHex(body)));
}

// Requests to unit 1 as the transcript shows them: the read of the four
// relays, and the write of one relay (1..4).
inline const std::string readCoils = "0101000000043dc9";
inline std::string writeCoil(int relay, bool on) {
  const uint8_t body[] = {0x01, 0x05, 0x00, static_cast<uint8_t>(relay - 1),
                          static_cast<uint8_t>(on ? 0xFF : 0x00), 0x00};
  return modbus::hex(modbus::appendCRC(body));
}

// The same at any unit.
inline std::string readCoilsAt(int unit) { return withCRC(fmt::format("{:02x}0100000004", unit)); }
inline std::string writeCoilAt(int unit, int relay, bool on) {
  return withCRC(fmt::format("{:02x}0500{:02x}{}", unit, relay - 1, on ? "ff00" : "0000"));
}

// Every request of a one-cycle `sequence` at `unit` whose relays were
// `original` (bit 0 = relay 1): the read of the originals, then each
// write followed by its read-back: 4 to normalise, 8 switches, 4 to
// restore.
inline std::vector<std::string> oneCycleSequence(int unit, uint8_t original) {
  std::vector<std::string> want = {readCoilsAt(unit)};
  auto verified = [&](int relay, bool on) {
    want.push_back(writeCoilAt(unit, relay, on));
    want.push_back(readCoilsAt(unit));
  };
  for (int relay = 1; relay <= 4; ++relay) verified(relay, false);
  for (const bool on : {true, false}) {
    for (int relay = 1; relay <= 4; ++relay) verified(relay, on);
  }
  for (int relay = 1; relay <= 4; ++relay) verified(relay, (original >> (relay - 1)) & 1);
  return want;
}

// The reply to readCoils from a module whose relays are `coils` (bit 0 =
// relay 1).
inline std::string coilsReply(uint8_t coils) {
  const uint8_t body[] = {0x01, 0x01, 0x01, coils};
  return modbus::hex(modbus::appendCRC(body));
}

// What a transaction reports when the module never answers.
inline const std::string noAnswer =
    "normal attempt: timeout after reading 0/3 bytes; "
    "Diustou clear retry: timeout after reading 0/3 bytes";

}  // namespace vandrik::support
