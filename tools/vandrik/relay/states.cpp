#include "states.h"

#include "vandrik/modbus/transaction.h"
#include "vandrik/print.h"

namespace vandrik::relay {

result<relayStates> readStates(const modbus::connection& line) {
  const modbus::frame request = modbus::requestReadCoils(static_cast<uint8_t>(line.address & 0xFF));
  result<modbus::frame> response = modbus::exchange(line, request);
  if (response.err) return {{}, response.err};

  return decodeStates(response.value);
}

result<relayStates> decodeStates(std::span<const uint8_t> r) {
  if (r.size() != 6 || r[1] != modbus::functionReadCoils || r[2] != 0x01) {
    return {{}, errorf("unexpected read response: {}", modbus::hex(r))};
  }
  relayStates states{};
  // Bits 4 to 7 of the data byte belong to no relay.
  for (size_t k = 0; k < states.size(); ++k) states[k] = (r[3] >> k) & 1;
  return {states, {}};
}

std::string stateLine(const relayStates& states) {
  auto word = [](bool on) { return on ? "ON" : "OFF"; };
  return fmt::format("relay_1={} relay_2={} relay_3={} relay_4={}\n", word(states[0]),
                     word(states[1]), word(states[2]), word(states[3]));
}

void printStates(std::FILE* out, const relayStates& states) { writeText(out, stateLine(states)); }

}  // namespace vandrik::relay
