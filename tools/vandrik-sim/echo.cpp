#include "echo.h"

#include <algorithm>

namespace vandrik::sim {

modbus::frame echoOf(const rxEvent& event, const reaction& r) {
  modbus::frame out = event.bytes;
  const bool collided =
      std::find(r.faults.begin(), r.faults.end(), faultKind::collision) != r.faults.end();
  if (collided && !out.empty()) out.back() = static_cast<uint8_t>(~out.back());
  return out;
}

modbus::frame echoOfInput(std::span<const uint8_t> chunk, std::span<const rxEvent> events,
                          std::span<const reaction> reactions, size_t held) {
  modbus::frame out(chunk.begin(), chunk.end());
  // The events follow one another without a gap and the held bytes follow
  // the last: walking back from those, each event ends where the next
  // begins. Positions before 0 are earlier chunks, which have gone back.
  auto end = static_cast<ptrdiff_t>(chunk.size()) - static_cast<ptrdiff_t>(held);
  for (size_t i = events.size(); i-- > 0;) {
    const modbus::frame echo = echoOf(events[i], reactions[i]);
    const ptrdiff_t start = end - static_cast<ptrdiff_t>(echo.size());
    for (ptrdiff_t at = std::max<ptrdiff_t>(start, 0); at < end; ++at) {
      out[static_cast<size_t>(at)] = echo[static_cast<size_t>(at - start)];
    }
    end = start;
  }
  return out;
}

}  // namespace vandrik::sim
