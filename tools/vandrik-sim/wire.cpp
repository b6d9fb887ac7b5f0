#include "wire.h"

#include <algorithm>

#include "vandrik/os/termios2.h"

namespace vandrik::sim {

std::chrono::nanoseconds characterTime(uint32_t baud) {
  return std::chrono::nanoseconds(10'000'000'000LL / std::max<uint32_t>(baud, 1));
}

modbus::frame misread(std::span<const uint8_t> bytes, uint32_t sentAt, uint32_t readAt) {
  // Time in units of 1 / (2 * sentAt * readAt) s keeps every instant an integer.
  const int64_t sentBit = 2 * int64_t{readAt};
  const int64_t readBit = 2 * int64_t{sentAt};
  const int64_t half = int64_t{sentAt};
  const int64_t end = int64_t(bytes.size()) * 10 * sentBit;
  auto level = [&](int64_t t) -> int {
    if (t < 0 || t >= end) return 1;  // idle
    const int64_t bit = t / sentBit;
    const int64_t pos = bit % 10;
    if (pos == 0) return 0;  // start bit
    if (pos == 9) return 1;  // stop bit
    return (bytes[static_cast<size_t>(bit / 10)] >> (pos - 1)) & 1;
  };

  modbus::frame out;
  // The line can fall only where a sent bit begins.
  for (int64_t k = 0; k * sentBit < end;) {
    const int64_t edge = k * sentBit;
    if (level(edge) != 0 || level(edge - 1) != 1 || level(edge + half) != 0) {
      ++k;  // no falling edge here, or a start bit too short to count
      continue;
    }
    uint8_t b = 0;
    for (int i = 0; i < 8; ++i) b |= static_cast<uint8_t>(level(edge + half + (i + 1) * readBit) << i);
    out.push_back(b);
    // The receiver hunts for the next start edge after its stop-bit sample.
    k = (edge + half + 9 * readBit) / sentBit + 1;
  }
  return out;
}

uint32_t lineSpeed(int master) {
  uint32_t input = 0, output = 0;
  if (os::readSpeeds(master, input, output) != 0) return 0;
  return input == output ? output : 0;
}

}  // namespace vandrik::sim
