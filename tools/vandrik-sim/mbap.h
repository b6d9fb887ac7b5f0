// Modbus TCP on the module's side (-framing mbap), as a gateway in front
// of the module would carry it: requests cut from the connection's byte
// stream by their header, turned into the RTU request each stands for,
// and the module's RTU reply turned back. Pure: no I/O.
//
// A frame is the 7-byte MBAP header (transaction id, protocol id, length:
// 16-bit fields high byte first; then the unit id) and the PDU, length - 1
// bytes. The RTU form of the same frame is the unit, the PDU and the CRC.
//
// A reply is the RTU reply without its last two bytes (its CRC, when the
// faults left one), under a header made from what is left: the request's
// transaction id, protocol 0, the length of unit and PDU, the unit. What
// is left may be nothing (a reply cut to two bytes or less): then the
// header alone goes, length 1 and the request's unit. Faults that spoil the
// RTU bytes thus show through the header as they would through a gateway
// that frames whatever it read; the header faults (wrong-tid,
// wrong-protocol, wrong-length, wrong-unit) change the header itself. The
// flood fault's garbage goes out as it is, no header around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "react.h"
#include "settings.h"
#include "vandrik/modbus/frame.h"
#include "vandrik/modbus/mbap.h"

namespace vandrik::sim {

// The header and its bytes are the library's (vandrik/modbus/mbap.h), as
// the tool reads and writes them; so is the turn of a request from one
// framing to the other (vandrik/modbus/framing.h).
using modbus::mbapHeader;
using modbus::mbapHeaderSize;

// Whether a gateway takes a request under this header: protocol 0 and a
// length of 2 (unit and function) to 254 (the longest PDU, 253 bytes).
bool takenHeader(const mbapHeader& h);

// Cuts the connection's byte stream into requests. After a header it does
// not take, it holds nothing and takes nothing more: a gateway closes such
// a connection.
struct mbapFramer {
  modbus::frame pending;
  bool broken = false;
};

enum class mbapEventKind { request, malformed };

struct mbapEvent {
  mbapEventKind kind = mbapEventKind::request;
  mbapHeader header;
  // A request: the whole frame. Malformed: every byte held when its header
  // was read, the header first.
  modbus::frame bytes;
};

std::vector<mbapEvent> feedMBAP(mbapFramer& f, std::span<const uint8_t> bytes);

// The RTU frame a gateway makes of a whole request cut by feedMBAP: its
// message, the CRC computed.
modbus::frame rtuFrameOf(std::span<const uint8_t> mbapFrame);

// The Modbus TCP form of `r.reply` (the RTU reply, faults applied), in
// answer to a request under `request`; empty when there is no reply.
modbus::frame mbapReply(const mbapHeader& request, const reaction& r);

}  // namespace vandrik::sim
