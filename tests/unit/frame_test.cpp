#include "vandrik/modbus/frame.h"

#include <gtest/gtest.h>

#include "support/frames.h"
#include "vandrik/modbus/framing.h"

namespace vandrik::modbus {
namespace {

using support::bytes;

TEST(Frame, PublishedCRCVectors) {
  const std::string digits = "123456789";
  const frame ascii(digits.begin(), digits.end());
  EXPECT_EQ(modbusCRC(ascii), 0x4B37);
  EXPECT_EQ(modbusCRC({}), 0xFFFF);
  // On the wire the low byte goes first, so the matching row in ValidCRC ends in 0x7E, 0x80.
  EXPECT_EQ(modbusCRC(bytes({0x01})), 0x807E);
}

message msg(uint8_t unit, frame pdu) { return {unit, std::move(pdu)}; }

frame rtu(const message& m) { return encodeFrame(framing::rtu, m); }

TEST(Frame, RequestBuilders) {
  struct row {
    std::string call;  // what made `got`, to name the row
    frame got;         // as the serial line carries it
    frame want;
  };
  const row rows[] = {
      {"requestReadCoils(1, 4)", rtu(requestReadCoils(1, 4)),
       bytes({0x01, 0x01, 0x00, 0x00, 0x00, 0x04, 0x3D, 0xC9})},
      {"requestReadCoils(255, 4)", rtu(requestReadCoils(255, 4)),
       bytes({0xFF, 0x01, 0x00, 0x00, 0x00, 0x04, 0x28, 0x17})},
      {"requestReadCoils(1, 0x0102)", rtu(requestReadCoils(1, 0x0102)),
       appendCRC(bytes({0x01, 0x01, 0x00, 0x00, 0x01, 0x02}))},
      {"requestWriteCoil(1, 0, true)", rtu(requestWriteCoil(1, 0, true)),
       bytes({0x01, 0x05, 0x00, 0x00, 0xFF, 0x00, 0x8C, 0x3A})},
      {"requestWriteCoil(1, 0, false)", rtu(requestWriteCoil(1, 0, false)),
       bytes({0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0xCD, 0xCA})},
      {"requestWriteCoil(1, 3, true)", rtu(requestWriteCoil(1, 3, true)),
       bytes({0x01, 0x05, 0x00, 0x03, 0xFF, 0x00, 0x7C, 0x3A})},
      {"requestWriteCoil(1, 0x0102, true)", rtu(requestWriteCoil(1, 0x0102, true)),
       appendCRC(bytes({0x01, 0x05, 0x01, 0x02, 0xFF, 0x00}))},
      {"requestReadDiustouAddress()", rtu(requestReadDiustouAddress()),
       bytes({0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x85, 0xDB})},
  };
  for (const auto& r : rows) EXPECT_EQ(hex(r.got), hex(r.want)) << r.call;
}

TEST(Frame, ValidCRC) {
  struct row {
    frame in;
    bool want;
  };
  const row rows[] = {
      {{}, false},
      {bytes({0x01}), false},
      {bytes({0x7E, 0x80}), false},
      {bytes({0xFF, 0xFF}), false},  // CRC of nothing, but too short to be a frame
      {bytes({0x01, 0x7E, 0x80}), true},
      {bytes({0x01, 0x80, 0x7E}), false},  // CRC high byte first
      {bytes({0x01, 0x01, 0x01, 0x00, 0x51, 0x88}), true},
      {bytes({0x01, 0x01, 0x01, 0x01, 0x90, 0x48}), true},
      {bytes({0x01, 0x81, 0x02, 0xC1, 0x91}), true},
      {bytes({0x01, 0x81, 0x02, 0xC1, 0x90}), false},
      {bytes({0x00, 0x03, 0x02, 0x00, 0xFF, 0xC5, 0xC4}), true},
  };
  for (const auto& r : rows) EXPECT_EQ(validCRC(r.in), r.want) << hex(r.in);
}

TEST(Frame, AnySingleBitFlipBreaksTheCRC) {
  const frame body = bytes({0x11, 0x05, 0x00, 0x02, 0xFF, 0x00, 0x42});
  const frame good = appendCRC(body);
  ASSERT_EQ(good.size(), body.size() + 2);
  ASSERT_TRUE(validCRC(good));
  // The loop covers the two CRC bytes as well as the body: 9 bytes of 8 bits make 72 damaged
  // frames.
  for (size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      frame bad = good;
      bad[i] ^= static_cast<uint8_t>(1 << bit);
      EXPECT_FALSE(validCRC(bad)) << "byte " << i << " bit " << bit;
    }
  }
}

TEST(Frame, HexRendering) {
  EXPECT_EQ(hex({}), "");
  EXPECT_EQ(hex(rtu(requestReadCoils(1, 4))), "0101000000043dc9");
  EXPECT_EQ(hex(bytes({0x01, 0x81, 0x02, 0xC1, 0x91})), "018102c191");
  EXPECT_EQ(hex(bytes({0x00, 0x0A, 0xF0, 0xFF})), "000af0ff");
}

// A message in each framing, byte for byte: the RTU frame with its CRC,
// the Modbus TCP frame under its header; and back to the same message.
TEST(Framing, EncodeAndDecodeBothFramings) {
  frame longest(254, 0xa5);
  longest[0] = 0x11;
  struct row {
    message m;
    uint16_t transaction;  // Modbus TCP's
    std::string rtu, mbap;
  };
  const row rows[] = {
      {requestReadCoils(1, 4), 1, "0101000000043dc9", "000100000006010100000004"},
      {requestWriteCoil(247, 2, true), 0xabcd, hex(appendCRC(bytes({0xf7, 0x05, 0x00, 0x02, 0xff, 0x00}))),
       "abcd00000006f7050002ff00"},
      {requestReadDiustouAddress(), 0xffff, "00030000000185db", "ffff00000006000300000001"},
      // Replies: read coils, an exception, the Diustou reply to unit 0.
      {msg(1, bytes({0x01, 0x01, 0x05})), 1, "01010105918b", "00010000000401010105"},
      {msg(1, bytes({0x81, 0x02})), 7, "018102c191", "000700000003018102"},
      {msg(0, bytes({0x03, 0x02, 0x00, 0xff})), 2, "00030200ffc5c4", "00020000000500030200ff"},
      // The longest PDU there is, 253 bytes: length 254.
      {msg(0x11, frame(253, 0xa5)), 3, hex(appendCRC(longest)),
       "0003000000fe11" + hex(frame(253, 0xa5))},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rtu);
    const frame onLine = encodeFrame(framing::rtu, r.m);
    const frame onTCP = encodeFrame(framing::mbap, r.m, r.transaction);
    EXPECT_EQ(hex(onLine), r.rtu);
    EXPECT_EQ(hex(onTCP), r.mbap);
    const result<message> fromLine = decodeFrame(framing::rtu, onLine);
    const result<message> fromTCP = decodeFrame(framing::mbap, onTCP);
    ASSERT_FALSE(fromLine.err) << fromLine.err.message();
    ASSERT_FALSE(fromTCP.err) << fromTCP.err.message();
    EXPECT_EQ(fromLine.value, r.m);
    EXPECT_EQ(fromTCP.value, r.m);
  }
}

// A gateway's turn, as the simulator makes it: a Modbus TCP frame's
// message out as an RTU frame, the CRC computed, the header gone.
TEST(Framing, ModbusTCPFrameIntoItsRTUFrame) {
  const struct {
    std::string mbap, rtu;
  } rows[] = {
      {"00010000000401010105", "01010105918b"},
      {"000100000003018102", hex(appendCRC(bytes({0x01, 0x81, 0x02})))},
  };
  for (const auto& r : rows) {
    frame in;
    for (size_t i = 0; i + 1 < r.mbap.size(); i += 2) {
      in.push_back(static_cast<uint8_t>(std::stoul(r.mbap.substr(i, 2), nullptr, 16)));
    }
    const result<message> m = decodeFrame(framing::mbap, in);
    ASSERT_FALSE(m.err) << m.err.message();
    EXPECT_EQ(hex(encodeFrame(framing::rtu, m.value)), r.rtu) << r.mbap;
  }
}

// The reply's length by its function code, and what a reader takes first.
TEST(Framing, ReplyLengthsByFunction) {
  struct row {
    uint8_t function, next;
    std::optional<size_t> pdu;
  };
  const row rows[] = {
      {0x01, 0x00, 2},   {0x01, 0x01, 3},   {0x01, 0xff, 257}, {0x03, 0x02, 4},
      {0x05, 0x00, 5},   {0x05, 0xff, 5},   {0x81, 0x02, 2},   {0xff, 0x7f, 2},
      {0x83, 0xff, 2},   {0x02, 0x01, std::nullopt},           {0x10, 0x00, std::nullopt},
      {0x00, 0x01, std::nullopt},
  };
  for (const row& r : rows) {
    EXPECT_EQ(replyPDULength(r.function, r.next), r.pdu) << int{r.function} << " " << int{r.next};
  }
  EXPECT_EQ(frameSize(framing::rtu, 3), 6u);
  EXPECT_EQ(frameSize(framing::mbap, 3), 10u);
  EXPECT_EQ(firstRead(framing::rtu, {}), 3u);
  EXPECT_EQ(firstRead(framing::mbap, {}), 9u);
  // The Diustou reply, known in advance: whole on a line; the header first over TCP.
  EXPECT_EQ(firstRead(framing::rtu, {.pduLength = 4}), 7u);
  EXPECT_EQ(firstRead(framing::mbap, {.pduLength = 4}), 9u);
}

// Every public function a gateway forwards: the length its reply's first
// two bytes tell, or none where only the line's silence ends it.
TEST(Framing, PublicReplyLengthsByFunction) {
  struct row {
    uint8_t function, next;
    std::optional<size_t> pdu;
  };
  const row rows[] = {
      {0x01, 0x01, 3},  {0x02, 0x02, 4},  {0x03, 0x04, 6},  {0x04, 0xfa, 252},
      {0x17, 0x02, 4},  {0x0c, 0x08, 10}, {0x11, 0x05, 7},  {0x14, 0x06, 8},
      {0x15, 0x09, 11}, {0x05, 0xff, 5},  {0x06, 0x00, 5},  {0x0b, 0x00, 5},
      {0x0f, 0x00, 5},  {0x10, 0x00, 5},  {0x07, 0x33, 2},  {0x16, 0x00, 7},
      {0x90, 0x02, 2},  {0x08, 0x00, std::nullopt},         {0x18, 0x00, std::nullopt},
      {0x2b, 0x0e, std::nullopt},         {0x41, 0x00, std::nullopt},
      {0x00, 0x00, std::nullopt},
  };
  for (const row& r : rows) {
    EXPECT_EQ(publicReplyPDULength(r.function, r.next), r.pdu)
        << int{r.function} << " " << int{r.next};
  }
}

// What tells the framings apart beyond their bytes.
TEST(Framing, WhatDiffersBetweenThem) {
  EXPECT_TRUE(hasParserToClear(framing::rtu));
  EXPECT_FALSE(hasParserToClear(framing::mbap));
  EXPECT_FALSE(numbersRequests(framing::rtu));
  EXPECT_TRUE(numbersRequests(framing::mbap));
  EXPECT_TRUE(mayEcho(framing::rtu));
  EXPECT_FALSE(mayEcho(framing::mbap));
}

TEST(Frame, ParserClearSequence) {
  EXPECT_EQ(hex(parserClearSequence), "0d0a0d0a0d0a0d0a");
}

}  // namespace
}  // namespace vandrik::modbus
