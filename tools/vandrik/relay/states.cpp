#include "states.h"

#include "vandrik/exchange/transaction.h"

namespace vandrik::relay {

result<relayStates> readStates(const modbus::connection& line) {
  const modbus::frame request =
      modbus::requestReadCoils(static_cast<uint8_t>(line.address & 0xFF), relayCount);
  result<modbus::frame> response = modbus::exchange(line, request);
  if (response.err) return {{}, response.err};

  return decodeStates(response.value);
}

// The one data byte of the response holds them all.
static_assert(relayCount <= 8);

result<relayStates> decodeStates(std::span<const uint8_t> r) {
  if (r.size() != 6 || r[1] != modbus::functionReadCoils || r[2] != 0x01) {
    return {{}, errorf("unexpected read response: {}", modbus::hex(r))};
  }
  relayStates states{};
  // Bits 4 to 7 of the data byte belong to no relay.
  for (size_t k = 0; k < states.size(); ++k) states[k] = (r[3] >> k) & 1;
  return {states, {}};
}

}  // namespace vandrik::relay
