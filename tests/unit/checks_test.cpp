// The pure checks that a response passes before the program believes it:
// the header and frame checks of a transaction, the read-coils decode, the
// write echo and the Diustou address reply. The end-to-end tests reach
// them through the simulator; these pin the edges one frame at a time.
#include <gtest/gtest.h>

#include "support/frames.h"
#include "vandrik/exchange/transaction.h"
#include "vandrik/relay/states.h"
#include "vandrik/relay/switching.h"

namespace vandrik {
namespace {

using support::fromHex;
using support::withCRC;

TEST(ResponseHeader, LengthOrError) {
  struct row {
    std::string header;
    uint64_t address;
    size_t length;    // when accepted
    std::string err;  // else
  };
  const row rows[] = {
      {"010100", 1, 5, ""},
      {"010101", 1, 6, ""},
      {"0101ff", 1, 260, ""},
      {"010500", 1, 8, ""},
      {"ff05ff", 255, 8, ""},
      {"018100", 1, 5, ""},
      {"01ffff", 1, 5, ""},  // any function with the exception bit
      {"010301", 1, 0, "unexpected Modbus function 0x03"},
      {"010001", 1, 0, "unexpected Modbus function 0x00"},
      {"020101", 1, 0, "response address 2, want 1"},
      // The address before the function.
      {"000301", 255, 0, "response address 0, want 255"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.header);
    const modbus::frame h = fromHex(r.header);
    const result<size_t> got =
        modbus::checkResponseHeader(std::span<const uint8_t, 3>(h), r.address);
    EXPECT_EQ(got.err.message(), r.err);
    if (r.err.empty()) {
      EXPECT_EQ(got.value, r.length);
    }
  }
}

TEST(ResponseFrame, CRCThenException) {
  struct row {
    std::string frame;
    std::string err;
  };
  const row rows[] = {
      {withCRC("01010105"), ""},
      {withCRC("010500030000"), ""},
      {"0101010551", "invalid response CRC: 0101010551"},
      {withCRC("018102"), "Modbus exception function=0x81 code=0x02"},
      {withCRC("01ff7f"), "Modbus exception function=0xFF code=0x7F"},
      {"018102c190", "invalid response CRC: 018102c190"},  // a damaged exception: the CRC first
  };
  for (const row& r : rows) {
    EXPECT_EQ(modbus::checkResponseFrame(fromHex(r.frame)).message(), r.err) << r.frame;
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
    const result<relay::relayStates> got = relay::decodeStates(fromHex(r.frame));
    if (!r.ok) {
      EXPECT_EQ(got.err.message(), "unexpected read response: " + r.frame);
      continue;
    }
    ASSERT_FALSE(got.err) << r.frame << ": " << got.err.message();
    EXPECT_EQ(got.value, r.want) << r.frame;
  }
}

TEST(Echo, OnlyTheRequestItself) {
  const modbus::frame request = modbus::requestWriteCoil(1, 2, true);
  const std::string want = modbus::hex(request);
  modbus::frame longer = request;
  longer.push_back(0);
  modbus::frame otherState = modbus::requestWriteCoil(1, 2, false);
  const modbus::frame rows[] = {{}, modbus::frame(request.begin(), request.end() - 1), longer,
                                otherState};
  EXPECT_FALSE(relay::checkEcho(request, request));
  for (const modbus::frame& response : rows) {
    EXPECT_EQ(relay::checkEcho(response, request).message(),
              "write response does not echo request: got " + modbus::hex(response) + " want " + want);
  }
}

TEST(DiustouAddressReply, AddressOrError) {
  struct row {
    std::string reply;
    uint8_t address;  // 0: refused with err
    std::string err;
  };
  const row rows[] = {
      {withCRC("0003020001"), 1, ""},
      {withCRC("00030200ff"), 255, ""},
      {withCRC("0003020000"), 0, "unexpected Diustou address response: " + withCRC("0003020000")},
      {withCRC("0003020101"), 0, "unexpected Diustou address response: " + withCRC("0003020101")},
      {withCRC("0103020001"), 0, "unexpected Diustou address response: " + withCRC("0103020001")},
      {withCRC("0004020001"), 0, "unexpected Diustou address response: " + withCRC("0004020001")},
      {withCRC("0003010001"), 0, "unexpected Diustou address response: " + withCRC("0003010001")},
      // The CRC before the content.
      {"00000000000000", 0, "invalid response CRC: 00000000000000"},
  };
  for (const row& r : rows) {
    const modbus::frame bytes = fromHex(r.reply);
    const result<uint8_t> got = modbus::checkDiustouAddressReply(std::span<const uint8_t, 7>(bytes));
    EXPECT_EQ(got.err.message(), r.err) << r.reply;
    if (r.err.empty()) {
      EXPECT_EQ(got.value, r.address) << r.reply;
    }
  }
}

}  // namespace
}  // namespace vandrik
