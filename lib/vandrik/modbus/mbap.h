// The Modbus TCP header (MBAP): the 7 bytes in place of the RTU frame's
// CRC. Pure functions on byte sequences, no I/O.
//
// A Modbus TCP frame is the header (transaction identifier, protocol
// identifier 0, length: 16-bit fields high byte first; then the unit
// identifier) followed by the PDU, the function code and its data. The
// length counts the unit identifier and the PDU. Framing a message this way
// and reading a reply's header back are framing.h's; this is the header's
// layout alone, which the simulator's gateway reads too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vandrik/modbus/frame.h"

namespace vandrik::modbus {

inline constexpr size_t mbapHeaderSize = 7;

struct mbapHeader {
  uint16_t transaction = 0;
  uint16_t protocol = 0;
  uint16_t length = 0;  // the unit and the PDU
  uint8_t unit = 0;

  bool operator==(const mbapHeader&) const = default;
};

// The header at the start of `bytes`, which holds at least mbapHeaderSize.
mbapHeader readMBAPHeader(std::span<const uint8_t> bytes);
frame mbapHeaderBytes(const mbapHeader& h);

}  // namespace vandrik::modbus
