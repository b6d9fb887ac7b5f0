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
  if (f.pending.size() == requestLength) {
    out.push_back({rxKind::frame, f.pending});
    f.pending.clear();
    f.inFrame = false;
  }
}

}  // namespace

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

std::chrono::nanoseconds characterTime(uint32_t baud) {
  return std::chrono::nanoseconds(10'000'000'000LL / std::max<uint32_t>(baud, 1));
}

std::chrono::nanoseconds silenceLimit(uint32_t baud) {
  // 3.5 characters of 10 bits: 35 bit times.
  const auto limit = std::chrono::nanoseconds(35'000'000'000LL / std::max<uint32_t>(baud, 1));
  return std::max<std::chrono::nanoseconds>(limit, std::chrono::milliseconds(2));
}

}  // namespace vandrik::sim
