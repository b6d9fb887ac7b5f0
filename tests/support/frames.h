// Frames written in tests as hex text, the way the transcript shows them.
#pragma once

#include <string>

#include "vandrik/modbus/frame.h"

namespace vandrik::testing {

// "0101" → {0x01, 0x01}; pairs of hex digits, no separators.
inline modbus::frame fromHex(const std::string& text) {
  modbus::frame out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A body in hex with its CRC appended, as hex.
inline std::string withCRC(const std::string& body) {
  return modbus::hex(modbus::appendCRC(fromHex(body)));
}

}  // namespace vandrik::testing
