#include "mbap.h"

namespace vandrik::modbus {

namespace {

uint16_t field(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// What follows the unit in a response with this function code and third
// byte, as on the line: 2 for an exception, 2 + byte count for read coils
// or holding registers, 5 for write coil; 0 for a function not asked.
size_t pduLength(uint8_t function, uint8_t third) {
  if (function & exceptionBit) return 2;
  if (function == functionReadCoils || function == functionReadHoldingRegisters) {
    return size_t{third} + 2;
  }
  if (function == functionWriteCoil) return 5;
  return 0;
}

void putField(frame& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value & 0xFF));
}

}  // namespace

mbapHeader readMBAPHeader(std::span<const uint8_t> bytes) {
  return {field(bytes, 0), field(bytes, 2), field(bytes, 4), bytes[6]};
}

frame mbapHeaderBytes(const mbapHeader& h) {
  frame out;
  putField(out, h.transaction);
  putField(out, h.protocol);
  putField(out, h.length);
  out.push_back(h.unit);
  return out;
}

frame mbapRequest(uint16_t transaction, std::span<const uint8_t> rtuRequest) {
  // Unit and PDU: the RTU frame without its 2-byte CRC.
  const std::span<const uint8_t> body = rtuRequest.first(rtuRequest.size() - 2);
  const mbapHeader h{transaction, 0, static_cast<uint16_t>(body.size()), body[0]};
  frame out = mbapHeaderBytes(h);
  out.insert(out.end(), body.begin() + 1, body.end());
  return out;
}

result<size_t> checkMBAPResponseHead(std::span<const uint8_t, mbapResponseHead> head,
                                     uint16_t transaction, uint8_t unit) {
  const std::string bytes = hex(head);
  if (const uint16_t got = field(head, 0); got != transaction) {
    return {0, errorf("response transaction id 0x{:04x}, want 0x{:04x}: {}", got, transaction, bytes)};
  }
  if (const uint16_t got = field(head, 2); got != 0) {
    return {0, errorf("response protocol {}, want 0: {}", got, bytes)};
  }
  if (head[6] != unit) return {0, errorf("response unit {}, want {}: {}", head[6], unit, bytes)};
  const size_t pdu = pduLength(head[7], head[8]);
  if (pdu == 0) return {0, errorf("unexpected Modbus function 0x{:02X}: {}", head[7], bytes)};
  const uint16_t length = field(head, 4);
  if (length != pdu + 1) return {0, errorf("response length {}, want {}: {}", length, pdu + 1, bytes)};
  return {mbapHeaderSize - 1 + length, {}};
}

frame rtuFormOf(std::span<const uint8_t> mbapFrame) {
  return appendCRC(mbapFrame.subspan(mbapHeaderSize - 1));
}

}  // namespace vandrik::modbus
