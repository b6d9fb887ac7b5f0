// The table of function codes: how long a request of each may be, and
// which requests only read.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/frames.h"
#include "vandrik/modbus/functions.h"

namespace vandrik::modbus {
namespace {

using support::fromHex;

// A request's PDU in hex, and whether its length is one its function allows.
TEST(FunctionCodes, RequestLengths) {
  struct row {
    std::string pdu;
    bool wellFormed;
  };
  const std::vector<row> rows = {
      // The reads and writes of one item: function, address, quantity or value.
      {"0100000004", true}, {"0101", false}, {"01", false}, {"01000000", false},
      {"010000000400", false}, {"0200000004", true}, {"020000", false},
      {"0300000001", true}, {"03000000", false}, {"040000000100", false},
      {"040000000a", true}, {"050000ff00", true}, {"0500ff00", false},
      {"050000ff0000", false}, {"0600010002", true}, {"06000100", false},
      // No data at all.
      {"07", true}, {"0700", false}, {"0b", true}, {"0b0000", false}, {"0c", true},
      {"0c00", false}, {"11", true}, {"1101", false},
      // Diagnostics: the sub-function, then 2 bytes of data; any data for
      // return query data, and no more than a sub-function for an unknown one.
      {"08", false}, {"0800", false}, {"080000", true}, {"0800001234abcd", true},
      {"0800010000", true}, {"08000100", false}, {"0800040000", true}, {"080004000000", false},
      {"08000b0000", true}, {"0800120000", true}, {"08001200", false}, {"08ffff", true},
      {"08ffff01020304", true},
      // Several coils: the byte count is the quantity's in bits, and all there.
      {"0f00000004010f", true}, {"0f000000040100ff", false}, {"0f00000004020f00", false},
      {"0f00000009020100", true}, {"0f000000090101", false}, {"0f00000004", false},
      {"0f0000000401", false}, {"0f0000000000", true},
      // Several registers: twice the quantity.
      {"1000000001020001", true}, {"10000000010200", false}, {"100000000204000100", false},
      {"10000000020400010002", true}, {"1000000002020001", false},
      {"10000000010200010000", false}, {"1000000001", false},
      // File records: read sub-requests of 7 bytes; written ones with their record.
      {"14070600010000000a", true}, {"140e060001000000010600020000000a", true},
      {"140706000100000001ff", false}, {"1406060001000000", false}, {"1400", false},
      {"14", false}, {"1509060001000000011234", true},
      {"150b0600010000000112345678", false}, {"150b060001000000021234abcd", true},
      {"151006000100000001123406000200000001", false},
      {"151206000100000001123406000200000001abcd", true}, {"1500", false},
      {"15090600010000000112", false},
      // Mask write; read/write registers, whose count is twice the write's quantity.
      {"16000000ff0000", true}, {"16000000ff00", false}, {"16000000ff000000", false},
      {"170000000100000001020001", true}, {"170000000100000002020001", false},
      {"170000000100000001020001ff", false}, {"1700000001000000020400010002", true},
      {"1700000001000000", false},
      // The FIFO queue.
      {"180000", true}, {"1800", false}, {"18000000", false},
      // Read device identification; another MEI type is the unit's to judge.
      {"2b0e0100", true}, {"2b0e01", false}, {"2b0e010000", false}, {"2b", false},
      {"2b0d", true}, {"2b0d0102030405", true},
      // Functions the table does not know: nothing tells their length.
      {"41", true}, {"41ffffffffffff", true}, {"64", true}, {"00", true}, {"7f0102", true},
  };
  for (const row& r : rows) {
    EXPECT_EQ(wellFormedRequest(fromHex(r.pdu)), r.wellFormed) << r.pdu;
  }
}

// The reads, and nothing else, whatever follows the function code: each
// function code, each diagnostic sub-function and each MEI type.
TEST(FunctionCodes, OnlyTheListedRequestsRead) {
  const std::set<int> reads = {1, 2, 3, 4, 7, 11, 12, 17, 20, 24};
  for (int function = 0; function <= 0xff; ++function) {
    const uint8_t f = static_cast<uint8_t>(function);
    if (function == 8 || function == 43) continue;
    EXPECT_EQ(onlyReads(std::vector<uint8_t>{f, 0, 0, 0, 1}), reads.contains(function)) << function;
    EXPECT_EQ(onlyReads(std::vector<uint8_t>{f}), reads.contains(function)) << function;
  }
  for (int sub = 0; sub <= 0xffff; ++sub) {
    const bool read = sub == 0x0000 || sub == 0x0002 || (sub >= 0x000b && sub <= 0x0012);
    const std::vector<uint8_t> pdu = {8, static_cast<uint8_t>(sub >> 8),
                                      static_cast<uint8_t>(sub & 0xff), 0, 0};
    EXPECT_EQ(onlyReads(pdu), read) << "diagnostics sub-function " << sub;
  }
  for (int mei = 0; mei <= 0xff; ++mei) {
    EXPECT_EQ(onlyReads(std::vector<uint8_t>{43, static_cast<uint8_t>(mei), 1, 0}), mei == 14)
        << "MEI type " << mei;
  }
  // Too short to show which: not a read the list names.
  for (const char* pdu : {"", "08", "0800", "2b"}) {
    EXPECT_FALSE(onlyReads(fromHex(pdu))) << pdu;
  }
}

}  // namespace
}  // namespace vandrik::modbus
