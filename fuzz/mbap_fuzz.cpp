// The Modbus TCP response check on random bytes from the network.
//
// Input: the transaction identifier asked (two bytes, high first), the
// unit asked (one byte), then what the connection delivered.
// Properties: the first nine bytes are accepted exactly when their
// identifier, protocol, unit and length field answer the request, and the
// function is one the tool asks (computed here from the Modbus TCP rules,
// not taken from the code); the length given is then the header's six
// bytes plus the length field; each refusal names its field and ends with
// the bytes in hex. An accepted whole frame decodes to the unit and the
// PDU, framed again the same bytes; its RTU frame is the unit and PDU with
// a CRC that holds and decodes to the same message; the shared checks take
// read coils and write coil, and refuse exceptions and holding registers.
#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "require.h"
#include "vandrik/modbus/frame.h"
#include "vandrik/modbus/framing.h"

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
  const modbus::framing tcp = modbus::framing::mbap;
  const uint8_t asked[] = {0x01, 0x05};
  modbus::replyWanted want{.functions = asked};
  if (size < 3 + modbus::firstRead(tcp, want)) return 0;
  want.transaction = static_cast<uint16_t>(data[0] << 8 | data[1]);
  want.unit = data[2];
  const std::span<const uint8_t> arrived(data + 3, size - 3);
  const std::span<const uint8_t> head = arrived.first(modbus::firstRead(tcp, want));

  const vandrik::result<size_t> got = modbus::checkHead(tcp, head, want);
  const uint16_t id = static_cast<uint16_t>(head[0] << 8 | head[1]);
  const uint16_t protocol = static_cast<uint16_t>(head[2] << 8 | head[3]);
  const uint16_t length = static_cast<uint16_t>(head[4] << 8 | head[5]);
  const size_t pdu = expectedPDU(head[7], head[8]);
  const bool answers = id == want.transaction && protocol == 0 && head[6] == want.unit && pdu != 0 &&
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
  const std::span<const uint8_t> whole = arrived.first(got.value);
  const vandrik::result<modbus::message> m = modbus::decodeFrame(tcp, whole);
  require(!m.err, "a whole frame after a sound header refused: " + m.err.message());
  require(m.value.unit == want.unit && m.value.pdu.size() == length - size_t{1} &&
              std::equal(m.value.pdu.begin(), m.value.pdu.end(), whole.begin() + 7),
          "the message is not the unit and the PDU");
  const modbus::frame again = modbus::encodeFrame(tcp, m.value, want.transaction);
  require(std::equal(again.begin(), again.end(), whole.begin(), whole.end()),
          "framed again, the message is other bytes");
  const modbus::frame rtu = modbus::encodeFrame(modbus::framing::rtu, m.value);
  require(rtu.size() == length + size_t{2}, "the RTU frame is not unit, PDU and CRC");
  require(rtu[0] == want.unit, "the RTU frame lost the unit");
  require(modbus::validCRC(rtu), "the RTU frame's CRC does not hold");
  const vandrik::result<modbus::message> back = modbus::decodeFrame(modbus::framing::rtu, rtu);
  require(!back.err && back.value == m.value, "the RTU frame decodes to another message");

  const vandrik::error judged = modbus::checkReply(m.value, asked);
  const uint8_t function = whole[7];
  if (function & 0x80) {
    require(judged.message() == fmt::format("Modbus exception function=0x{:02X} code=0x{:02X}",
                                            function, whole[8]),
            "an exception not refused as such");
  } else if (function == 0x03) {
    require(judged.message() == "unexpected Modbus function 0x03", "holding registers taken");
  } else {
    require(!judged, "a reply to a function asked refused: " + judged.message());
  }
  return 0;
}
