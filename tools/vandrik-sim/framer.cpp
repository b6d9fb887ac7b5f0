#include "framer.h"

#include <algorithm>

namespace vandrik::sim {

namespace {

void feedByte(framer& f, uint8_t b, std::vector<rxEvent>& out) {
  const auto& clear = modbus::parserClearSequence;
  if (!f.inFrame) {
    const size_t n = f.pending.size();
    if (b == clear[n]) {
      f.pending.push_back(b);
      if (f.pending.size() == clear.size()) {
        out.push_back({rxKind::clear, f.pending});
        f.pending.clear();
      }
      return;
    }
    // Not the sequence after all. Whole CR LF pairs before this byte are a
    // broken sequence; a lone CR left over starts a frame (unit 13).
    const size_t pairs = n & ~size_t{1};
    if (pairs > 0) {
      out.push_back({rxKind::partial, modbus::frame(f.pending.begin(), f.pending.begin() + pairs)});
      f.pending.erase(f.pending.begin(), f.pending.begin() + pairs);
    }
    f.inFrame = true;
  }
  f.pending.push_back(b);
  if (f.pending.size() == requestLengthOf(f.pending)) {
    out.push_back({rxKind::frame, f.pending});
    f.pending.clear();
    f.inFrame = false;
  }
}

}  // namespace

size_t requestLengthOf(std::span<const uint8_t> head) {
  constexpr size_t crc = 2;
  if (head.size() < 2) return 0;
  switch (head[1]) {
    case 0x07:  // read exception status
    case 0x0B:  // get comm event counter
    case 0x0C:  // get comm event log
    case 0x11:  // report server ID
      return 2 + crc;
    case 0x0F:  // write multiple coils: unit, function, start, quantity, byte count
    case 0x10:  // write multiple registers
      return head.size() < 7 ? 0 : 7 + size_t{head[6]} + crc;
    case 0x16:  // mask write register
      return 8 + crc;
    case 0x17:  // read/write multiple registers: the write's byte count at offset 10
      return head.size() < 11 ? 0 : 11 + size_t{head[10]} + crc;
    default:
      return requestLength;
  }
}

std::vector<rxEvent> feed(framer& f, std::span<const uint8_t> bytes) {
  std::vector<rxEvent> out;
  for (uint8_t b : bytes) feedByte(f, b, out);
  return out;
}

std::vector<rxEvent> endOfSilence(framer& f) {
  std::vector<rxEvent> out;
  if (!f.pending.empty()) out.push_back({rxKind::partial, f.pending});
  f.pending.clear();
  f.inFrame = false;
  return out;
}

std::chrono::nanoseconds silenceLimit(uint32_t baud) {
  // 3.5 characters of 10 bits: 35 bit times.
  const auto limit = std::chrono::nanoseconds(35'000'000'000LL / std::max<uint32_t>(baud, 1));
  return std::max<std::chrono::nanoseconds>(limit, std::chrono::milliseconds(2));
}

}  // namespace vandrik::sim
