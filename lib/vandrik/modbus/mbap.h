// Modbus TCP framing: the 7-byte MBAP header in place of the RTU frame's
// CRC. Pure functions on byte sequences, no I/O.
//
// A Modbus TCP frame is the header (transaction identifier, protocol
// identifier 0, length: 16-bit fields high byte first; then the unit
// identifier) followed by the PDU, the function code and its data. The
// length counts the unit identifier and the PDU. The RTU frame of the same
// request is the unit, the PDU and the CRC, so a frame goes from one form
// to the other by dropping or appending the CRC and the header.
//
// A response is taken only when its header answers the request: the same
// transaction identifier, protocol 0, the unit asked, and a length that
// matches what the function code says follows. Each mismatch is a message
// of its own, with the bytes read so far in hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vandrik/error.h"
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
// The header and the two bytes after it (function, then byte count or
// exception code): what a response's length can be told from.
inline constexpr size_t mbapResponseHead = mbapHeaderSize + 2;

// The Modbus TCP form of an RTU request (unit, PDU, CRC): the header with
// `transaction`, protocol 0 and the length, then the unit and the PDU.
frame mbapRequest(uint16_t transaction, std::span<const uint8_t> rtuRequest);

// The first bytes of a response, checked against the request: transaction
// identifier ("response transaction id 0x0002, want 0x0001: HEX"), protocol
// ("response protocol 1, want 0: HEX"), unit ("response unit 3, want 1:
// HEX"), the function code as on the line, and the length ("response
// length 7, want 4: HEX"). Yields the length of the whole frame.
// `function` of the query is not checked here: a Diustou reply is read the
// same way, its unit being 0.
result<size_t> checkMBAPResponseHead(std::span<const uint8_t, mbapResponseHead> head,
                                     uint16_t transaction, uint8_t unit);

// The RTU form of a whole Modbus TCP frame (unit, PDU, CRC appended), for
// the checks that the line's frames go through.
frame rtuFormOf(std::span<const uint8_t> mbapFrame);

}  // namespace vandrik::modbus
