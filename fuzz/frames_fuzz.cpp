// The checks a response passes before the program believes it, on random
// bytes from the line.
//
// Input: the unit address the program asked (first byte, mapped to 1..255),
// then what the line delivered. It goes through the steps of a transaction
// (head, then the frame of the length the head implies, decoded, then the
// shared checks) and each result goes on as the program passes it on: an
// accepted read-coils message to the relay states decode. A decoded reply
// is also framed for Modbus TCP and read back there. The same bytes, when
// their CRC holds, are also offered as the echo of a relay write and the
// relay states; and as the Diustou address reply.
//
// Properties: whatever is accepted has a valid CRC (computed here with a
// table of our own, not the program's), the length its header implies and
// the asked unit; every refusal is the one its bytes call for, with the
// exact text; decoded states are the low four bits of the data byte; over
// Modbus TCP a reply is the same message with the same verdict; a scan's
// hearing of the same bytes takes only such a reply, and always moves on.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "require.h"
#include "vandrik/modbus/frame.h"
#include "vandrik/exchange/transaction.h"
#include "vandrik/modbus/framing.h"
#include "vandrik/relay/states.h"
#include "vandrik/relay/switching.h"

namespace {

using vandrik::error;
using vandrik::result;
using vandrik::fuzz::require;
using bytes = std::span<const uint8_t>;
namespace modbus = vandrik::modbus;
namespace relay = vandrik::relay;

// CRC-16/MODBUS by table: reflected polynomial 0xA001, initial value 0xFFFF.
constexpr std::array<uint16_t, 256> crcTable = [] {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>(c & 1 ? (c >> 1) ^ 0xA001 : c >> 1);
    t[i] = c;
  }
  return t;
}();

// Whether the last two bytes, low byte first, are the CRC of the rest.
bool crcHolds(bytes frame) {
  if (frame.size() < 3) return false;
  uint16_t crc = 0xFFFF;
  for (const uint8_t b : frame.first(frame.size() - 2)) {
    crc = static_cast<uint16_t>((crc >> 8) ^ crcTable[(crc ^ b) & 0xFF]);
  }
  return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

const modbus::framing rtu = modbus::framing::rtu;
// The functions a transaction asks.
const uint8_t asked[] = {0x01, 0x05};

// The relay states of a message the transaction passed on; `shown` is its
// line frame, which a refusal shows.
void decode(const modbus::message& m, bytes shown) {
  const result<relay::relayStates> got = relay::decodeStates(m);
  const bool fits = m.pdu.size() == 3 && m.pdu[0] == 0x01 && m.pdu[1] == 0x01;
  if (!fits) {
    require(got.err.message() == "unexpected read response: " + modbus::hex(shown),
            "read response refused with another text, or accepted");
    return;
  }
  require(!got.err, "a read-coils frame with one data byte refused");
  for (size_t k = 0; k < 4; ++k) {
    require(got.value[k] == static_cast<bool>((m.pdu[2] >> k) & 1), "relay state is not its bit");
  }
}

// The same reply under Modbus TCP's framing: the header accepted with the
// frame's length, the same message back, the same verdict of the checks.
void overTCP(const modbus::message& m, uint16_t transaction, const error& verdict) {
  const modbus::framing tcp = modbus::framing::mbap;
  const modbus::frame framed = modbus::encodeFrame(tcp, m, transaction);
  const modbus::replyWanted want{.unit = m.unit, .transaction = transaction, .functions = asked};
  require(framed.size() >= modbus::firstRead(tcp, want), "a Modbus TCP reply shorter than its head");
  const result<size_t> length =
      modbus::checkHead(tcp, bytes(framed).first(modbus::firstRead(tcp, want)), want);
  require(!length.err && length.value == framed.size(),
          "its Modbus TCP frame refused, or of another length: " + length.err.message());
  const result<modbus::message> back = modbus::decodeFrame(tcp, framed);
  require(!back.err && back.value == m, "its Modbus TCP frame decodes to another message");
  require(modbus::checkReply(back.value, asked).message() == verdict.message(),
          "another verdict over Modbus TCP");
}

// The transaction's steps: head, then the frame of the implied length,
// decoded, then the checks both framings share.
void transaction(uint64_t address, bytes line, uint16_t transactionId) {
  const modbus::replyWanted want{.unit = static_cast<uint8_t>(address), .functions = asked};
  if (line.size() < modbus::firstRead(rtu, want)) return;
  const bytes header = line.first(modbus::firstRead(rtu, want));
  const result<size_t> length = modbus::checkHead(rtu, header, want);
  if (header[0] != address) {
    require(length.err.message() == fmt::format("response address {}, want {}", header[0], address),
            "a foreign address not refused as such");
    return;
  }
  const uint8_t function = header[1];
  size_t implied = 0;
  if (function & 0x80) {
    implied = 5;
  } else if (function == 0x01) {
    implied = 5 + size_t{header[2]};
  } else if (function == 0x05) {
    implied = 8;
  }
  if (implied == 0) {
    require(length.err.message() == fmt::format("unexpected Modbus function 0x{:02X}", function),
            "an unknown function not refused as such");
    return;
  }
  require(!length.err && length.value == implied, "the length a header implies");
  if (line.size() < implied) return;  // the transaction would time out

  const bytes frame = line.first(implied);
  const result<modbus::message> m = modbus::decodeFrame(rtu, frame);
  if (!crcHolds(frame)) {
    require(m.err.message() == "invalid response CRC: " + modbus::hex(frame),
            "a bad CRC not refused as such");
    return;
  }
  require(!m.err, "a frame whose CRC holds refused: " + m.err.message());
  require(m.value.unit == address && m.value.pdu.size() == implied - 3 &&
              std::equal(m.value.pdu.begin(), m.value.pdu.end(), frame.begin() + 1),
          "the message is not the frame's unit and PDU");
  const error err = modbus::checkReply(m.value, asked);
  overTCP(m.value, transactionId, err);
  if (function & 0x80) {
    require(err.message() == fmt::format("Modbus exception function=0x{:02X} code=0x{:02X}",
                                         function, frame[2]),
            "an exception not refused as such");
    return;
  }
  require(!err, "a sound frame refused: " + err.message());
  decode(m.value, frame);
}

// Only a frame whose CRC holds reaches a check of what it says.
result<modbus::message> sound(bytes line) {
  if (!crcHolds(line)) return {{}, vandrik::newError("no frame")};
  return modbus::decodeFrame(rtu, line);
}

void echo(uint64_t address, uint8_t selector, bytes line) {
  const modbus::message request = modbus::requestWriteCoil(static_cast<uint8_t>(address),
                                                           selector & 0x03, selector & 0x04);
  const result<modbus::message> response = sound(line);
  if (response.err) return;
  const error err = relay::checkEcho(response.value, request);
  const modbus::frame sent = modbus::encodeFrame(rtu, request);
  const bool same = std::equal(line.begin(), line.end(), sent.begin(), sent.end());
  require(same ? !err
               : err.message() == "write response does not echo request: got " + modbus::hex(line) +
                                      " want " + modbus::hex(sent),
          "echo check");
}

void diustouReply(bytes line) {
  const modbus::replyWanted want{.unit = 0, .pduLength = 4};
  if (line.size() < modbus::firstRead(rtu, want)) return;
  const bytes reply = line.first(modbus::firstRead(rtu, want));
  require(modbus::checkHead(rtu, reply, want).value == 7, "the Diustou reply is not read whole");
  const result<modbus::message> m = modbus::decodeFrame(rtu, reply);
  if (!crcHolds(reply)) {
    require(m.err.message() == "invalid response CRC: " + modbus::hex(reply),
            "Diustou reply with a bad CRC");
    return;
  }
  const result<uint8_t> got = modbus::checkDiustouAddressReply(m.value);
  const bool fits = reply[0] == 0 && reply[1] == 0x03 && reply[2] == 0x02 && reply[3] == 0 &&
                    reply[4] != 0;
  if (!fits) {
    require(got.err.message() == "unexpected Diustou address response: " + modbus::hex(reply),
            "Diustou reply refused with another text, or accepted");
    return;
  }
  require(!got.err && got.value == reply[4], "Diustou address");
}

// A scan's hearing of the line: the bytes taken apart piece by piece as
// it takes them. Every piece it passes over or takes is within the bytes
// and at least one long, so that the reading always moves on; what it
// takes is a reply of the asked unit and a function taken, the length
// its head implies, with a CRC that holds; what it passes over whole is a
// frame whose CRC holds and that is no such reply; and a reply it finds
// further on is one it takes there.
void hearing(uint64_t address, bytes line) {
  const modbus::replyWanted want{.unit = static_cast<uint8_t>(address), .functions = asked};
  size_t at = 0;
  while (at < line.size()) {
    const bytes left = line.subspan(at);
    const modbus::rtuPiece piece = modbus::nextRTUPiece(left, want);
    if (piece.kind == modbus::rtuPieceKind::more) {
      require(piece.length > left.size(), "more bytes asked for than are missing");
      const std::optional<size_t> further = modbus::findRTUReply(left, want);
      if (further) {
        require(modbus::nextRTUPiece(left.subspan(*further), want).kind ==
                    modbus::rtuPieceKind::reply,
                "a reply found further on is not taken there");
      }
      return;
    }
    require(piece.length >= 1 && piece.length <= left.size(), "a piece outside the bytes");
    const bytes taken = left.first(piece.length);
    const uint8_t function = left.size() > 1 ? left[1] : 0;
    const bool ours = left[0] == address &&
                      ((function & 0x80) != 0 || function == 0x01 || function == 0x05);
    if (piece.kind == modbus::rtuPieceKind::reply) {
      require(ours && crcHolds(taken), "a reply taken that is not the unit's, or unsound");
      require(!modbus::checkHead(rtu, taken.first(3), want).err &&
                  modbus::checkHead(rtu, taken.first(3), want).value == piece.length,
              "a reply taken of another length than its head implies");
      return;
    }
    if (piece.kind == modbus::rtuPieceKind::other) {
      require(crcHolds(taken) && !ours, "a frame passed over that is unsound, or the reply");
    } else {
      require(piece.length == 1, "noise passed over more than a byte at a time");
    }
    at += piece.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint64_t address = 1 + data[0] % 255;
  const bytes line(data + 1, size - 1);
  transaction(address, line, static_cast<uint16_t>(data[0] * 257));
  if (const result<modbus::message> m = sound(line); !m.err) decode(m.value, line);
  echo(address, data[0], line);
  diustouReply(line);
  hearing(address, line);
  return 0;
}
