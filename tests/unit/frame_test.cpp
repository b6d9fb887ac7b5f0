/*
 * Holds the Modbus frame functions to fixed byte sequences. The CRC is checked on its own first,
 * because the request builders, validCRC and the bit-flip test depend on it. Two builder rows take
 * their expected frame from appendCRC, so they test the field bytes and leave the CRC to the rows
 * with literal bytes. Frames are compared and reported through hex, which has a test of its own.
 */
#include "vandrik/modbus/frame.h"

#include <gtest/gtest.h>

namespace vandrik::modbus {
namespace {

// Keep each value within 0 to 255: the cast keeps only the low eight bits, so 0x101 would silently
// become 0x01.
frame bytes(std::initializer_list<int> list) {
  frame out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(Frame, PublishedCRCVectors) {
  const std::string digits = "123456789";
  const frame ascii(digits.begin(), digits.end());
  EXPECT_EQ(modbusCRC(ascii), 0x4B37);
  EXPECT_EQ(modbusCRC({}), 0xFFFF);
  // On the wire the low byte goes first, so the matching row in ValidCRC ends in 0x7E, 0x80.
  EXPECT_EQ(modbusCRC(bytes({0x01})), 0x807E);
}

TEST(Frame, RequestBuilders) {
  struct row {
    std::string call;  // what made `got`, to name the row
    frame got;
    frame want;
  };
  // The rows with 0x0102 have two different bytes in the field, so a swapped order or a lost high
  // byte shows; a small value such as 4 cannot reveal a lost one.
  const row rows[] = {
      {"requestReadCoils(1, 4)", requestReadCoils(1, 4),
       bytes({0x01, 0x01, 0x00, 0x00, 0x00, 0x04, 0x3D, 0xC9})},
      {"requestReadCoils(255, 4)", requestReadCoils(255, 4),
       bytes({0xFF, 0x01, 0x00, 0x00, 0x00, 0x04, 0x28, 0x17})},
      {"requestReadCoils(1, 0x0102)", requestReadCoils(1, 0x0102),
       appendCRC(bytes({0x01, 0x01, 0x00, 0x00, 0x01, 0x02}))},
      {"requestWriteCoil(1, 0, true)", requestWriteCoil(1, 0, true),
       bytes({0x01, 0x05, 0x00, 0x00, 0xFF, 0x00, 0x8C, 0x3A})},
      {"requestWriteCoil(1, 0, false)", requestWriteCoil(1, 0, false),
       bytes({0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0xCD, 0xCA})},
      {"requestWriteCoil(1, 3, true)", requestWriteCoil(1, 3, true),
       bytes({0x01, 0x05, 0x00, 0x03, 0xFF, 0x00, 0x7C, 0x3A})},
      {"requestWriteCoil(1, 0x0102, true)", requestWriteCoil(1, 0x0102, true),
       appendCRC(bytes({0x01, 0x05, 0x01, 0x02, 0xFF, 0x00}))},
      {"requestReadDiustouAddress()", requestReadDiustouAddress(),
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
  EXPECT_EQ(hex(requestReadCoils(1, 4)), "0101000000043dc9");
  EXPECT_EQ(hex(bytes({0x01, 0x81, 0x02, 0xC1, 0x91})), "018102c191");
  // 0x0A must give "0a", not "a": without the leading zero the byte boundaries would be lost.
  EXPECT_EQ(hex(bytes({0x00, 0x0A, 0xF0, 0xFF})), "000af0ff");
}

TEST(Frame, ParserClearSequence) {
  EXPECT_EQ(hex(parserClearSequence), "0d0a0d0a0d0a0d0a");
}

}  // namespace
}  // namespace vandrik::modbus
