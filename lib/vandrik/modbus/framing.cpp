/*
 * Turns messages into wire frames and judges the bytes that come back, for RTU and for Modbus TCP.
 * One path expects the reply at the first byte: firstRead sizes the read, checkHead refuses it or
 * gives the whole length, decodeFrame strips the framing and checkReply judges the content. The
 * other path, nextRTUPiece and findRTUReply, searches an RTU stream and steps over what the first
 * would refuse. Both derive lengths from the same function table, and no state is kept between
 * calls.
 */
#include "framing.h"

#include <algorithm>

#include "vandrik/modbus/mbap.h"

namespace vandrik::modbus {

namespace {

// A reply that is not the one asked for.
error mismatch(error err) { return withKind(std::move(err), errorKind::mismatch); }

}  // namespace

namespace {

// The function code and the byte after it, where a reply's length shows.
constexpr size_t lengthBytes = 2;

// An exception passes whatever functions were asked, so that it gets as far as checkReply and is
// reported with its code.
bool taken(uint8_t function, std::span<const uint8_t> functions) {
  if (function & exceptionBit) return true;
  return functions.empty() || std::find(functions.begin(), functions.end(), function) != functions.end();
}

// Indexes the head unchecked: the caller must pass all the bytes firstRead asked for.
result<size_t> checkRTUHead(std::span<const uint8_t> head, const replyWanted& want) {
  // With the length known, firstRead has already asked for the whole frame, so the head is not
  // judged here and its unit is not compared.
  if (want.pduLength) return {frameSize(framing::rtu, *want.pduLength), {}};
  if (head[0] != want.unit) {
    return {0, mismatch(errorf("response address {}, want {}", head[0], want.unit))};
  }
  const uint8_t function = head[1];
  const std::optional<size_t> pdu = replyPDULength(function, head[2]);
  // The rest of an unasked reply is not read: on a line, whatever it is
  // has no length that can be trusted.
  if (!taken(function, want.functions) || !pdu) {
    return {0, mismatch(errorf("unexpected Modbus function 0x{:02X}", function))};
  }
  return {frameSize(framing::rtu, *pdu), {}};
}

result<size_t> checkMBAPHead(std::span<const uint8_t> head, const replyWanted& want) {
  const mbapHeader h = readMBAPHeader(head);
  const std::string bytes = hex(head);
  if (h.transaction != want.transaction) {
    return {0, mismatch(errorf("response transaction id 0x{:04x}, want 0x{:04x}: {}",
                               h.transaction, want.transaction, bytes))};
  }
  if (h.protocol != 0) {
    return {0, mismatch(errorf("response protocol {}, want 0: {}", h.protocol, bytes))};
  }
  if (h.unit != want.unit) {
    return {0, mismatch(errorf("response unit {}, want {}: {}", h.unit, want.unit, bytes))};
  }
  const uint8_t function = head[mbapHeaderSize];
  const std::optional<size_t> pdu = replyPDULength(function, head[mbapHeaderSize + 1]);
  if (!pdu) {
    return {0, mismatch(errorf("unexpected Modbus function 0x{:02X}: {}", function, bytes))};
  }
  // The header's length counts the unit too: a coil reply with one data byte has a 3-byte PDU, so
  // the field must be 4.
  if (h.length != *pdu + 1) {
    return {0, mismatch(errorf("response length {}, want {}: {}", h.length, *pdu + 1, bytes))};
  }
  return {frameSize(framing::mbap, *pdu), {}};
}

}  // namespace

frame encodeFrame(framing f, const message& m, uint16_t transaction) {
  switch (f) {
    case framing::rtu: {
      frame body{m.unit};
      body.insert(body.end(), m.pdu.begin(), m.pdu.end());
      return appendCRC(body);
    }
    case framing::mbap: {
      const mbapHeader h{transaction, 0, static_cast<uint16_t>(1 + m.pdu.size()), m.unit};
      frame out = mbapHeaderBytes(h);
      out.insert(out.end(), m.pdu.begin(), m.pdu.end());
      return out;
    }
  }
  return {};
}

std::optional<size_t> replyPDULength(uint8_t function, uint8_t next) {
  // Narrower than the table: function 16 has a reply length there but none here, so checkHead
  // refuses it while nextRTUPiece can still step over its frame whole.
  const bool asked = (function & exceptionBit) != 0 || function == functionReadCoils ||
                     function == functionReadHoldingRegisters || function == functionWriteCoil;
  if (!asked) return std::nullopt;
  return publicReplyPDULength(function, next);
}

size_t frameSize(framing f, size_t pduLength) {
  switch (f) {
    // The unit before and two CRC bytes after: a 5-byte PDU makes an 8-byte frame.
    case framing::rtu: return 1 + pduLength + 2;
    case framing::mbap: return mbapHeaderSize + pduLength;
  }
  return 0;
}

size_t firstRead(framing f, const replyWanted& want) {
  switch (f) {
    case framing::rtu: return want.pduLength ? frameSize(f, *want.pduLength) : 1 + lengthBytes;
    case framing::mbap: return mbapHeaderSize + lengthBytes;
  }
  return 0;
}

result<size_t> checkHead(framing f, std::span<const uint8_t> head, const replyWanted& want) {
  switch (f) {
    case framing::rtu: return checkRTUHead(head, want);
    case framing::mbap: return checkMBAPHead(head, want);
  }
  return {};
}

result<message> decodeFrame(framing f, std::span<const uint8_t> whole) {
  switch (f) {
    case framing::rtu:
      // validCRC refuses fewer than three bytes, so the slicing below stays in range; exactly
      // three give an empty PDU, which checkReply refuses.
      if (!validCRC(whole)) {
        return {{}, withKind(errorf("invalid response CRC: {}", hex(whole)), errorKind::crc)};
      }
      return {{whole[0], frame(whole.begin() + 1, whole.end() - 2)}, {}};
    case framing::mbap:
      if (whole.size() < mbapHeaderSize) {
        return {{}, mismatch(errorf("short Modbus TCP frame: {}", hex(whole)))};
      }
      // The unit is the header's last byte, and the PDU starts right after it.
      return {{whole[mbapHeaderSize - 1], frame(whole.begin() + mbapHeaderSize, whole.end())}, {}};
  }
  return {};
}

error checkReply(const message& m, std::span<const uint8_t> functions) {
  if (m.pdu.empty()) return mismatch(newError("response without a function code"));
  const uint8_t function = m.pdu[0];
  // Must come before the test of the functions, as taken lets every exception through.
  if (function & exceptionBit) {
    // An exception that ends after its function code is reported with code 0.
    const uint8_t code = m.pdu.size() > 1 ? m.pdu[1] : 0;
    return withKind(errorf("Modbus exception function=0x{:02X} code=0x{:02X}", function, code),
                    errorKind::exception, code);
  }
  if (!taken(function, functions)) {
    return mismatch(errorf("unexpected Modbus function 0x{:02X}", function));
  }
  return {};
}

namespace {

// The length of the reply wanted that a head of the unit asked announces;
// none for a head of another unit, or of a function not taken.
std::optional<size_t> wantedLength(std::span<const uint8_t> head, const replyWanted& want) {
  // Unlike in checkRTUHead, the unit is compared even when the length is known, since here the
  // bytes may belong to another unit.
  if (head[0] != want.unit) return std::nullopt;
  if (want.pduLength) return frameSize(framing::rtu, *want.pduLength);
  if (!taken(head[1], want.functions)) return std::nullopt;
  const std::optional<size_t> pdu = replyPDULength(head[1], head[2]);
  if (!pdu) return std::nullopt;
  return frameSize(framing::rtu, *pdu);
}

}  // namespace

rtuPiece nextRTUPiece(std::span<const uint8_t> bytes, const replyWanted& want) {
  // The default replyWanted has no known length, so this is 3 bytes even when `want` knows its
  // reply's length.
  const size_t head = firstRead(framing::rtu, replyWanted{});
  if (bytes.size() < head) {
    // With no bytes yet the reply may still come, so an empty input counts as wanted; the function
    // is not judged until the head is complete.
    return {rtuPieceKind::more, head, bytes.empty() || bytes[0] == want.unit};
  }
  if (const std::optional<size_t> mine = wantedLength(bytes, want)) {
    if (bytes.size() < *mine) return {rtuPieceKind::more, *mine, true};
    if (validCRC(bytes.first(*mine))) return {rtuPieceKind::reply, *mine, false};
    // Drops one byte, not the announced length, as the true frame may begin inside it. With a
    // stray 01 before the reply 01 01 01 00 51 88, the head 01 01 01 announces 6 bytes whose CRC
    // fails; one byte on, the reply is found.
    return {rtuPieceKind::noise, 1, false};
  }
  const std::optional<size_t> pdu = publicReplyPDULength(bytes[1], bytes[2]);
  if (!pdu) return {rtuPieceKind::noise, 1, false};
  const size_t whole = frameSize(framing::rtu, *pdu);
  // A counted function can announce up to 260 bytes here: a count of 255 makes a 257-byte PDU,
  // plus the unit and the CRC.
  if (bytes.size() < whole) return {rtuPieceKind::more, whole, false};
  if (validCRC(bytes.first(whole))) return {rtuPieceKind::other, whole, false};
  return {rtuPieceKind::noise, 1, false};
}

std::optional<size_t> findRTUReply(std::span<const uint8_t> bytes, const replyWanted& want) {
  for (size_t at = 0; at < bytes.size(); ++at) {
    // Only a head of the unit asked can yield a reply, so skipping the others changes no result
    // and saves their CRCs.
    if (bytes[at] != want.unit) continue;
    // A position that still waits for bytes is passed over like noise, so an unfinished frame does
    // not hide a whole reply behind it.
    if (nextRTUPiece(bytes.subspan(at), want).kind == rtuPieceKind::reply) return at;
  }
  return std::nullopt;
}

bool hasParserToClear(framing f) {
  switch (f) {
    case framing::rtu: return true;
    case framing::mbap: return false;
  }
  return false;
}

// For rtu, encodeFrame ignores `transaction` and checkRTUHead does not compare it, so a number
// given there has no effect.
bool numbersRequests(framing f) {
  switch (f) {
    case framing::rtu: return false;
    case framing::mbap: return true;
  }
  return false;
}

bool mayEcho(framing f) {
  switch (f) {
    case framing::rtu: return true;
    case framing::mbap: return false;
  }
  return false;
}

// True for the one framing that nextRTUPiece and findRTUReply can parse.
bool sharesTheLine(framing f) {
  switch (f) {
    case framing::rtu: return true;
    case framing::mbap: return false;
  }
  return false;
}

}  // namespace vandrik::modbus
