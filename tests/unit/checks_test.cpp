// The pure checks that a response passes before the program believes it:
// the head and frame checks of both framings, the read-coils decode, the
// write echo and the Diustou address reply. The end-to-end tests reach
// them through the simulator; these pin the edges one frame at a time.
#include <gtest/gtest.h>

#include <optional>

#include "support/frames.h"
#include "vandrik/exchange/transaction.h"
#include "vandrik/modbus/framing.h"
#include "vandrik/relay/states.h"
#include "vandrik/relay/switching.h"

namespace vandrik {
namespace {

using support::fromHex;
using support::withCRC;

// A frame of the line, as the transaction hands it on: its message.
modbus::message decoded(const std::string& rtuHex) {
  const result<modbus::message> m = modbus::decodeFrame(modbus::framing::rtu, fromHex(rtuHex));
  EXPECT_FALSE(m.err) << rtuHex << ": " << m.err.message();
  return m.value;
}

// The functions a transaction asks, as it passes them to the checks.
const uint8_t asked[] = {modbus::functionReadCoils, modbus::functionWriteCoil};

TEST(ReplyHead, LengthOrErrorInBothFramings) {
  using modbus::framing;
  struct row {
    framing f;
    std::string head;
    uint8_t unit;
    uint16_t transaction;  // Modbus TCP's
    size_t length;         // of the whole frame, when accepted
    std::string err;       // else
  };
  const row rows[] = {
      {framing::rtu, "010100", 1, 0, 5, ""},
      {framing::rtu, "010101", 1, 0, 6, ""},
      {framing::rtu, "0101ff", 1, 0, 260, ""},
      {framing::rtu, "010500", 1, 0, 8, ""},
      {framing::rtu, "ff05ff", 255, 0, 8, ""},
      {framing::rtu, "018100", 1, 0, 5, ""},
      {framing::rtu, "01ffff", 1, 0, 5, ""},  // any function with the exception bit
      // Holding registers have a length, but no transaction asks them.
      {framing::rtu, "010301", 1, 0, 0, "unexpected Modbus function 0x03"},
      {framing::rtu, "010001", 1, 0, 0, "unexpected Modbus function 0x00"},
      {framing::rtu, "020101", 1, 0, 0, "response address 2, want 1"},
      // The address before the function.
      {framing::rtu, "000301", 255, 0, 0, "response address 0, want 255"},
      {framing::mbap, "000100000004010101", 1, 1, 10, ""},
      {framing::mbap, "abcd00000006f70500", 247, 0xabcd, 12, ""},
      {framing::mbap, "000700000003018102", 1, 7, 9, ""},
      // Holding registers pass the header: the function is judged with the frame.
      {framing::mbap, "000200000005000302", 0, 2, 11, ""},
      // A byte count of 2 wants 5 after the header: not this frame's 4.
      {framing::mbap, "000100000004010102", 1, 1, 0, "response length 4, want 5: 000100000004010102"},
      {framing::mbap, "000200000004010101", 1, 1, 0,
       "response transaction id 0x0002, want 0x0001: 000200000004010101"},
      {framing::mbap, "000100010004010101", 1, 1, 0, "response protocol 1, want 0: 000100010004010101"},
      {framing::mbap, "000100000004020101", 1, 1, 0, "response unit 2, want 1: 000100000004020101"},
      {framing::mbap, "000100000005010101", 1, 1, 0, "response length 5, want 4: 000100000005010101"},
      {framing::mbap, "000100000000010101", 1, 1, 0, "response length 0, want 4: 000100000000010101"},
      {framing::mbap, "00010000ffff010101", 1, 1, 0, "response length 65535, want 4: 00010000ffff010101"},
      {framing::mbap, "000100000004011001", 1, 1, 0, "unexpected Modbus function 0x10: 000100000004011001"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.head);
    const modbus::frame h = fromHex(r.head);
    const modbus::replyWanted want{.unit = r.unit, .transaction = r.transaction, .functions = asked};
    ASSERT_EQ(h.size(), modbus::firstRead(r.f, want));
    const result<size_t> got = modbus::checkHead(r.f, h, want);
    EXPECT_EQ(got.err.message(), r.err);
    EXPECT_EQ(got.value, r.err.empty() ? r.length : 0);
  }
}

// A reader that takes any function (a gateway's) gets the length of every
// function known, and refuses only one whose length the head cannot tell.
TEST(ReplyHead, AnyFunctionWhenNoneIsNamed) {
  using modbus::framing;
  const modbus::replyWanted any{.unit = 1, .transaction = 1};
  EXPECT_EQ(modbus::checkHead(framing::rtu, fromHex("010302"), any).value, 7u);
  EXPECT_EQ(modbus::checkHead(framing::rtu, fromHex("011000"), any).err.message(),
            "unexpected Modbus function 0x10");
  EXPECT_EQ(modbus::checkHead(framing::mbap, fromHex("000100000005010302"), any).value, 11u);
  // A reply of known length is read whole on a line, and judged by its CRC
  // and content alone: no head check refuses it.
  const modbus::replyWanted known{.unit = 0, .pduLength = 4};
  EXPECT_EQ(modbus::checkHead(framing::rtu, fromHex("ff1000000000ff"), known).value, 7u);
}

// What the bytes a scan has read for unit 0x12 begin with: its reply,
// another frame to pass over whole, a byte of noise, or too few to tell.
TEST(HearingTheBus, WhatTheBytesBeginWith) {
  using modbus::rtuPieceKind;
  const std::string reply = withCRC("12010105");  // unit 0x12's states
  struct row {
    std::string bytes;
    rtuPieceKind kind;
    size_t length;
    bool wanted;  // with more: what came may begin the reply wanted
  };
  const row rows[] = {
      {"", rtuPieceKind::more, 3, true},
      {"12", rtuPieceKind::more, 3, true},
      {"11", rtuPieceKind::more, 3, false},
      {"120101", rtuPieceKind::more, 6, true},
      {reply, rtuPieceKind::reply, 6, false},
      // What follows the reply is not looked at.
      {reply + "ffff", rtuPieceKind::reply, 6, false},
      {withCRC("128102"), rtuPieceKind::reply, 5, false},
      {"1201010500ff", rtuPieceKind::noise, 1, false},  // its CRC fails
      // A late reply of another unit, whole: passed over as one frame.
      {withCRC("11010105"), rtuPieceKind::other, 6, false},
      {withCRC("118102"), rtuPieceKind::other, 5, false},
      {"110101", rtuPieceKind::more, 6, false},
      {"110101059999", rtuPieceKind::noise, 1, false},
      // Unit 0x12's reply of a function no scan asks: a frame, not the reply.
      {withCRC("1203020000"), rtuPieceKind::other, 7, false},
      {"120302", rtuPieceKind::more, 7, false},
      // A function of no known length starts no frame.
      {"120800", rtuPieceKind::noise, 1, false},  // diagnostics
      {"121001", rtuPieceKind::more, 8, false},   // a write of several: 8 bytes
      {"054b12", rtuPieceKind::noise, 1, false},
  };
  const modbus::replyWanted want{.unit = 0x12, .functions = asked};
  for (const row& r : rows) {
    SCOPED_TRACE(r.bytes);
    const modbus::rtuPiece got = modbus::nextRTUPiece(fromHex(r.bytes), want);
    EXPECT_EQ(got.kind, r.kind);
    EXPECT_EQ(got.length, r.length);
    EXPECT_EQ(got.wanted, r.wanted);
  }
}

// The reply is found behind a head that announces a frame too long to have
// come yet, and not where its CRC fails or it is not whole.
TEST(HearingTheBus, TheReplyBehindWhatPrecedesIt) {
  const std::string reply = withCRC("12010105");
  const struct {
    std::string bytes;
    std::optional<size_t> at;
  } rows[] = {
      {reply, 0},
      {"0503ff" + reply, 3},  // a head of 260 bytes, only 9 come
      {"05954b" + reply, 3},  // the rest of a reply cut short
      {withCRC("11010105") + reply, 6},
      {"0503ff1201010500ff", std::nullopt},
      {"0503ff12010105", std::nullopt},
      {"", std::nullopt},
  };
  const modbus::replyWanted want{.unit = 0x12, .functions = asked};
  for (const auto& r : rows) {
    EXPECT_EQ(modbus::findRTUReply(fromHex(r.bytes), want), r.at) << r.bytes;
  }
}

TEST(ReplyFrame, CRCThenExceptionThenFunction) {
  using modbus::framing;
  struct row {
    framing f;
    std::string frame;
    std::string err;
  };
  const row rows[] = {
      {framing::rtu, withCRC("01010105"), ""},
      {framing::rtu, withCRC("010500030000"), ""},
      {framing::rtu, "0101010551", "invalid response CRC: 0101010551"},
      {framing::rtu, withCRC("018102"), "Modbus exception function=0x81 code=0x02"},
      {framing::rtu, withCRC("01ff7f"), "Modbus exception function=0xFF code=0x7F"},
      {framing::rtu, "018102c190", "invalid response CRC: 018102c190"},  // a damaged exception: the CRC first
      {framing::mbap, "00010000000401010105", ""},
      {framing::mbap, "000100000003018102", "Modbus exception function=0x81 code=0x02"},
      {framing::mbap, "0001000000030183ff", "Modbus exception function=0x83 code=0xFF"},
      // Past its header, a reply to no question the tool asks.
      {framing::mbap, "00010000000501030200ff", "unexpected Modbus function 0x03"},
  };
  for (const row& r : rows) {
    const result<modbus::message> m = modbus::decodeFrame(r.f, fromHex(r.frame));
    const error err = m.err ? m.err : modbus::checkReply(m.value, asked);
    EXPECT_EQ(err.message(), r.err) << r.frame;
  }
}

TEST(DecodeStates, AcceptsOnlyOneDataByteOfReadCoils) {
  struct row {
    std::string frame;
    relay::relayStates want;
    bool ok;
  };
  const row rows[] = {
      {withCRC("01010105"), {true, false, true, false}, true},
      {withCRC("0101010f"), {true, true, true, true}, true},
      {withCRC("010101f0"), {false, false, false, false}, true},  // bits 4 to 7 are no relay's
      {withCRC("ff010108"), {false, false, false, true}, true},   // the address is not its check
      {withCRC("010100"), {}, false},
      {withCRC("0101020100"), {}, false},
      {withCRC("01050105"), {}, false},
      {withCRC("01810105"), {}, false},
      {withCRC("01010205"), {}, false},  // six bytes, but a byte count of 2
      {withCRC("0101010500"), {}, false},
  };
  for (const row& r : rows) {
    const result<relay::relayStates> got = relay::decodeStates(decoded(r.frame));
    if (!r.ok) {
      EXPECT_EQ(got.err.message(), "unexpected read response: " + r.frame);
      continue;
    }
    ASSERT_FALSE(got.err) << r.frame << ": " << got.err.message();
    EXPECT_EQ(got.value, r.want) << r.frame;
  }
}

// The same text on every transport: both messages as the line's frames.
TEST(Echo, OnlyTheRequestItself) {
  const modbus::message request = modbus::requestWriteCoil(1, 2, true);
  const std::string want = withCRC("01050002ff00");
  modbus::message longer = request;
  longer.pdu.push_back(0);
  modbus::message shorter = request;
  shorter.pdu.pop_back();
  modbus::message otherUnit = request;
  otherUnit.unit = 2;
  const modbus::message rows[] = {{1, {}}, shorter, longer, modbus::requestWriteCoil(1, 2, false),
                                  modbus::requestWriteCoil(1, 1, true), otherUnit};
  EXPECT_FALSE(relay::checkEcho(request, request));
  for (const modbus::message& response : rows) {
    const std::string got = modbus::hex(modbus::encodeFrame(modbus::framing::rtu, response));
    EXPECT_EQ(relay::checkEcho(response, request).message(),
              "write response does not echo request: got " + got + " want " + want);
  }
}

// On a line the CRC is tested first (the frame's decode), then the content;
// over Modbus TCP only the content, shown as the line's frame.
TEST(DiustouAddressReply, AddressOrError) {
  struct row {
    modbus::framing f;
    std::string reply;
    uint8_t address;  // 0: refused with err
    std::string err;
  };
  using modbus::framing;
  const row rows[] = {
      {framing::rtu, withCRC("0003020001"), 1, ""},
      {framing::rtu, withCRC("00030200ff"), 255, ""},
      {framing::rtu, withCRC("0003020000"), 0, "unexpected Diustou address response: " + withCRC("0003020000")},
      {framing::rtu, withCRC("0003020101"), 0, "unexpected Diustou address response: " + withCRC("0003020101")},
      {framing::rtu, withCRC("0103020001"), 0, "unexpected Diustou address response: " + withCRC("0103020001")},
      {framing::rtu, withCRC("0004020001"), 0, "unexpected Diustou address response: " + withCRC("0004020001")},
      {framing::rtu, withCRC("0003010001"), 0, "unexpected Diustou address response: " + withCRC("0003010001")},
      // The CRC before the content.
      {framing::rtu, "00000000000000", 0, "invalid response CRC: 00000000000000"},
      {framing::mbap, "00020000000500030200ff", 255, ""},
      {framing::mbap, "00020000000500030200" "00", 0, "unexpected Diustou address response: " + withCRC("0003020000")},
      // A reply of another length than the vendor's.
      {framing::mbap, "00020000000600030200ff00", 0,
       "unexpected Diustou address response: " + withCRC("00030200ff00")},
      {framing::mbap, "000200000003008302", 0, "unexpected Diustou address response: " + withCRC("008302")},
  };
  for (const row& r : rows) {
    const result<modbus::message> m = modbus::decodeFrame(r.f, fromHex(r.reply));
    const result<uint8_t> got = m.err ? result<uint8_t>{0, m.err} : modbus::checkDiustouAddressReply(m.value);
    EXPECT_EQ(got.err.message(), r.err) << r.reply;
    if (r.err.empty()) {
      EXPECT_EQ(got.value, r.address) << r.reply;
    }
  }
}

}  // namespace
}  // namespace vandrik
