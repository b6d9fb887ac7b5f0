// The Modbus TCP response check on random bytes from the network.
//
// Input: the transaction identifier asked (two bytes, high first), the
// unit asked (one byte), then what the connection delivered.
// Properties: the first nine bytes are accepted exactly when their
// identifier, protocol, unit and length field answer the request, and the
// function is one the tool asks (computed here from the Modbus TCP rules,
// not taken from the code); the length given is then the header's six
// bytes plus the length field; each refusal names its field and ends with
// the bytes in hex. An accepted whole frame's RTU form is the unit and PDU
// with a CRC that holds.
#include <fmt/format.h>

#include <span>

#include "require.h"
#include "vandrik/modbus/frame.h"
#include "vandrik/modbus/mbap.h"

namespace {

using vandrik::fuzz::require;
namespace modbus = vandrik::modbus;

// What follows the unit for the functions the tool asks; 0 for others.
size_t expectedPDU(uint8_t function, uint8_t third) {
  if (function == 0x81 || function == 0x83 || function == 0x85) return 2;
  if (function >= 0x80) return 2;  // every exception has a code and nothing else
  if (function == 0x01 || function == 0x03) return size_t{third} + 2;
  if (function == 0x05) return 5;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 + modbus::mbapResponseHead) return 0;
  const uint16_t transaction = static_cast<uint16_t>(data[0] << 8 | data[1]);
  const uint8_t unit = data[2];
  const std::span<const uint8_t> arrived(data + 3, size - 3);
  const std::span<const uint8_t, modbus::mbapResponseHead> head(arrived.data(), modbus::mbapResponseHead);

  const vandrik::result<size_t> got = modbus::checkMBAPResponseHead(head, transaction, unit);
  const uint16_t id = static_cast<uint16_t>(head[0] << 8 | head[1]);
  const uint16_t protocol = static_cast<uint16_t>(head[2] << 8 | head[3]);
  const uint16_t length = static_cast<uint16_t>(head[4] << 8 | head[5]);
  const size_t pdu = expectedPDU(head[7], head[8]);
  const bool answers = id == transaction && protocol == 0 && head[6] == unit && pdu != 0 &&
                       length == pdu + 1;
  require(answers == !got.err, "accepted a header that does not answer, or refused one that does");
  if (got.err) {
    const std::string text = got.err.message();
    require(text.ends_with(": " + modbus::hex(head)), "a refusal without the bytes: " + text);
    const bool named = text.starts_with("response transaction id ") ||
                       text.starts_with("response protocol ") || text.starts_with("response unit ") ||
                       text.starts_with("response length ") ||
                       text.starts_with("unexpected Modbus function ");
    require(named, "a refusal that names no field: " + text);
    return 0;
  }
  require(got.value == 6 + size_t{length}, "the frame's length is not the header's");
  if (arrived.size() < got.value) return 0;
  const modbus::frame rtu = modbus::rtuFormOf(arrived.first(got.value));
  require(rtu.size() == length + size_t{2}, "the RTU form is not unit, PDU and CRC");
  require(rtu[0] == unit, "the RTU form lost the unit");
  require(modbus::validCRC(rtu), "the RTU form's CRC does not hold");
  return 0;
}
