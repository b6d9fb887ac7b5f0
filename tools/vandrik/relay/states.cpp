#include "states.h"

#include "vandrik/exchange/transaction.h"
#include "vandrik/modbus/framing.h"

namespace vandrik::relay {

result<relayStates> readStates(const modbus::lineSettings& line, modbus::session& run) {
  const modbus::message request =
      modbus::requestReadCoils(static_cast<uint8_t>(line.address & 0xFF), relayCount);
  result<modbus::message> response = modbus::exchange(line, run, request);
  if (response.err) return {{}, response.err};

  return decodeStates(response.value);
}

// The one data byte of the response holds them all.
static_assert(relayCount <= 8);

result<relayStates> decodeStates(const modbus::message& response) {
  const modbus::frame& p = response.pdu;
  if (p.size() != 3 || p[0] != modbus::functionReadCoils || p[1] != 0x01) {
    return {{}, withKind(errorf("unexpected read response: {}",
                                modbus::hex(modbus::encodeFrame(modbus::framing::rtu, response))),
                         errorKind::mismatch)};
  }
  relayStates states{};
  // Bits 4 to 7 of the data byte belong to no relay.
  for (size_t k = 0; k < states.size(); ++k) states[k] = (p[2] >> k) & 1;
  return {states, {}};
}

}  // namespace vandrik::relay
