// The checks a response passes before the program believes it, on random
// bytes from the line.
//
// Input: the unit address the program asked (first byte, mapped to 1..255),
// then what the line delivered. It goes through the steps of a transaction
// (header, then the frame of the length the header implies) and each
// result goes on as the program passes it on: an accepted read-coils frame
// to the relay states decode. The same bytes are also offered as the echo
// of a relay write and as the Diustou address reply.
//
// Properties: whatever is accepted has a valid CRC (computed here with a
// table of our own, not the program's), the length its header implies and
// the asked unit; every refusal is the one its bytes call for, with the
// exact text; decoded states are the low four bits of the data byte.
#include <fmt/format.h>

#include <array>
#include <span>

#include "require.h"
#include "vandrik/modbus/frame.h"
#include "vandrik/exchange/transaction.h"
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

void decode(bytes frame) {
  const result<relay::relayStates> got = relay::decodeStates(frame);
  const bool fits = frame.size() == 6 && frame[1] == 0x01 && frame[2] == 0x01;
  if (!fits) {
    require(got.err.message() == "unexpected read response: " + modbus::hex(frame),
            "read response refused with another text, or accepted");
    return;
  }
  require(!got.err, "a read-coils frame with one data byte refused");
  for (size_t k = 0; k < 4; ++k) {
    require(got.value[k] == static_cast<bool>((frame[3] >> k) & 1), "relay state is not its bit");
  }
}

// The transaction's steps: header, then the frame of the implied length.
void transaction(uint64_t address, bytes line) {
  if (line.size() < 3) return;
  const std::span<const uint8_t, 3> header = line.first<3>();
  const result<size_t> length = modbus::checkResponseHeader(header, address);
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
  const error err = modbus::checkResponseFrame(frame);
  if (!crcHolds(frame)) {
    require(err.message() == "invalid response CRC: " + modbus::hex(frame),
            "a bad CRC not refused as such");
    return;
  }
  if (function & 0x80) {
    require(err.message() == fmt::format("Modbus exception function=0x{:02X} code=0x{:02X}",
                                         function, frame[2]),
            "an exception not refused as such");
    return;
  }
  require(!err, "a sound frame refused: " + err.message());
  decode(frame);
}

void echo(uint64_t address, uint8_t selector, bytes line) {
  const modbus::frame request = modbus::requestWriteCoil(static_cast<uint8_t>(address),
                                                         selector & 0x03, selector & 0x04);
  const error err = relay::checkEcho(line, request);
  const bool same = std::equal(line.begin(), line.end(), request.begin(), request.end());
  require(same ? !err
               : err.message() == "write response does not echo request: got " + modbus::hex(line) +
                                      " want " + modbus::hex(request),
          "echo check");
}

void diustouReply(bytes line) {
  if (line.size() < 7) return;
  const std::span<const uint8_t, 7> reply = line.first<7>();
  const result<uint8_t> got = modbus::checkDiustouAddressReply(reply);
  if (!crcHolds(reply)) {
    require(got.err.message() == "invalid response CRC: " + modbus::hex(reply),
            "Diustou reply with a bad CRC");
    return;
  }
  const bool fits = reply[0] == 0 && reply[1] == 0x03 && reply[2] == 0x02 && reply[3] == 0 &&
                    reply[4] != 0;
  if (!fits) {
    require(got.err.message() == "unexpected Diustou address response: " + modbus::hex(reply),
            "Diustou reply refused with another text, or accepted");
    return;
  }
  require(!got.err && got.value == reply[4], "Diustou address");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint64_t address = 1 + data[0] % 255;
  const bytes line(data + 1, size - 1);
  transaction(address, line);
  decode(line);
  echo(address, data[0], line);
  diustouReply(line);
  return 0;
}
