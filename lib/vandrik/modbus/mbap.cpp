/*
 * Converts the Modbus TCP header between bytes and struct, one 16-bit helper serving each
 * direction.
 */
#include "mbap.h"

namespace vandrik::modbus {

namespace {

// Unchecked: `at + 1` must lie inside `bytes`; 0x01, 0xF6 give 502.
uint16_t field(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void putField(frame& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value & 0xFF));
}

}  // namespace

mbapHeader readMBAPHeader(std::span<const uint8_t> bytes) {
  return {field(bytes, 0), field(bytes, 2), field(bytes, 4), bytes[6]};
}

// Writes `length` as given, so the caller must set it first.
frame mbapHeaderBytes(const mbapHeader& h) {
  frame out;
  putField(out, h.transaction);
  putField(out, h.protocol);
  putField(out, h.length);
  out.push_back(h.unit);
  return out;
}

}  // namespace vandrik::modbus
