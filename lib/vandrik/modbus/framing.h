// Framing: how a message (the unit and the PDU, frame.h) goes on the wire
// and how a reply is read back into one. Pure functions, no I/O.
//
// A framing is a plain value: rtu, a serial line's frame (the unit, the
// PDU, the CRC-16), which rtu+tcp:// carries unchanged; or mbap, Modbus
// TCP (tcp://): the 7-byte header (mbap.h) with a transaction identifier,
// then the unit and the PDU, no CRC. Each function here has one branch per
// framing, so a framing more is one more alternative of the enum and one
// branch in each function of framing.cpp; the switches have no default,
// so the compiler names every one that lacks it.
//
// Reading a reply, for either framing:
//
//   frame bytes(firstRead(f, want));                   // read them
//   result<size_t> whole = checkHead(f, bytes, want);  // refused, or the length
//   bytes.resize(whole.value);                         // read the rest
//   result<message> reply = decodeFrame(f, bytes);     // the CRC, where there is one
//   error err = checkReply(reply.value, want.functions);
//
// The reply's length follows from its function code (replyPDULength, from
// the one table of the function codes, functions.h), except for a function
// it does not know: a head with one is refused, as the tool asks none. Every refusal is the message the
// tool prints, with the bytes in hex where the framing's checks show them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vandrik/error.h"
#include "vandrik/modbus/frame.h"
#include "vandrik/modbus/functions.h"

namespace vandrik::modbus {

enum class framing {
  rtu,   // unit, PDU, CRC: a serial line, and rtu+tcp://
  mbap,  // MBAP header, unit, PDU: Modbus TCP, tcp://
};

// What a reply must answer, as the request that it answers says.
struct replyWanted {
  uint8_t unit = 0;          // the unit asked
  uint16_t transaction = 0;  // mbap: the request's transaction identifier
  // The functions the asker takes, besides exceptions; empty: any whose
  // reply length is known. An RTU head with another is refused at once, as
  // nothing tells what else of the line is the reply.
  std::span<const uint8_t> functions{};
  // The reply's PDU length where the asker knows it before it arrives (the
  // Diustou reply's: 4): an RTU frame is then read whole at once and judged
  // by its CRC and content alone.
  std::optional<size_t> pduLength{};
};

// The frame of a message: rtu with its CRC; mbap under the header with
// `transaction`, protocol 0 and the length of unit and PDU.
frame encodeFrame(framing f, const message& m, uint16_t transaction = 0);

// The length of a reply's PDU (function code included) from its first two
// bytes, for the functions the tool asks: 2 for an exception, 2 + the byte
// count for read coils or holding registers, 5 for write coil; none for
// any other function. These are publicReplyPDULength's for them
// (functions.h, the one table of every public function's).
std::optional<size_t> replyPDULength(uint8_t function, uint8_t next);

// The whole frame of a PDU of this length.
size_t frameSize(framing f, size_t pduLength);

// How many bytes of a reply to read before checkHead: rtu the unit, the
// function and one byte more (or the whole frame, its length known); mbap
// the header and the same two PDU bytes.
size_t firstRead(framing f, const replyWanted& want);

// The first bytes of a reply, checked against the request; yields the
// length of the whole frame. rtu: the address ("response address 2, want
// 1"), then the function ("unexpected Modbus function 0x03"). mbap: the
// transaction identifier ("response transaction id 0x0002, want 0x0001:
// HEX"), protocol ("response protocol 1, want 0: HEX"), unit ("response
// unit 3, want 1: HEX"), a function of known length ("unexpected Modbus
// function 0x10: HEX") and the length field ("response length 7, want 4:
// HEX"); the functions asked are checkReply's there, the whole frame read.
result<size_t> checkHead(framing f, std::span<const uint8_t> head, const replyWanted& want);

// The message in a whole frame. rtu: the CRC holds, else "invalid response
// CRC: HEX"; mbap: the header, already checked, dropped.
result<message> decodeFrame(framing f, std::span<const uint8_t> whole);

// The checks both framings share, on a decoded reply: an exception
// ("Modbus exception function=0x81 code=0x02"), then a function not among
// `functions` ("unexpected Modbus function 0x03"); empty takes any.
error checkReply(const message& m, std::span<const uint8_t> functions);

// Hearing a whole bus (scan): the line is read for one unit's reply while
// other units may still be talking (a late reply, the rest of one cut
// short) or noise is on it. What the checks above refuse at once is passed
// over instead, a frame or a byte at a time, so that the reply asked for is
// still heard behind it. RTU only: over Modbus TCP each reply comes on the
// attempt's own connection, whole.
enum class rtuPieceKind {
  more,   // too few bytes to tell: `length` bytes in all are needed
  reply,  // the reply wanted, its CRC good: the first `length` bytes
  other,  // a whole frame with a good CRC that is not the reply wanted (another
          // unit's, or a function not asked): the first `length` bytes
  noise,  // the first byte begins no frame: drop it
};
struct rtuPiece {
  rtuPieceKind kind = rtuPieceKind::more;
  size_t length = 0;
  // more: the bytes so far may begin the reply wanted (the unit asked, and
  // a function taken once it shows), so that a wait that ends there has
  // cut that reply short.
  bool wanted = false;
};

// What the bytes read so far begin with. A head of the unit asked with a
// function taken (as checkHead takes it) is its reply once the CRC of the
// length it announces holds; any other head whose function has a public
// length (publicReplyPDULength) is a frame once its CRC holds; a head that
// is neither, or whose CRC fails, is noise. It only looks at the first
// byte's frame: while that waits for bytes, findRTUReply looks past it.
rtuPiece nextRTUPiece(std::span<const uint8_t> bytes, const replyWanted& want);

// Where in the bytes the first whole reply wanted begins, with its CRC
// good (as nextRTUPiece would find it there); none when there is none yet.
std::optional<size_t> findRTUReply(std::span<const uint8_t> bytes, const replyWanted& want);

// What else tells the framings apart, asked where it matters:
// a parser on the far side that the clear sequence resynchronises (rtu;
// over Modbus TCP the gateway frames every request itself);
bool hasParserToClear(framing f);
// a transaction identifier in each request (mbap);
bool numbersRequests(framing f);
// a line that may hand back what is sent (rtu; Modbus TCP carries none);
bool mayEcho(framing f);
// a stream that other units' frames and noise may share with the reply
// (rtu; over Modbus TCP the reply comes on the attempt's own connection,
// under its transaction identifier).
bool sharesTheLine(framing f);

}  // namespace vandrik::modbus
