#include "switching.h"

#include "states.h"
#include "vandrik/exchange/transaction.h"
#include "vandrik/modbus/framing.h"

namespace vandrik::relay {

verifiedWrite writeAndReadBack(const modbus::lineSettings& line, modbus::session& run,
                               uint64_t relay, bool on) {
  const uint16_t coil = static_cast<uint16_t>(relay - 1);
  const modbus::message request =
      modbus::requestWriteCoil(static_cast<uint8_t>(line.address & 0xFF), coil, on);
  const result<modbus::message> response = modbus::exchange(line, run, request);
  if (response.err) return {response.err, std::nullopt};
  if (error err = checkEcho(response.value, request)) return {err, std::nullopt};

  const result<relayStates> states = readStates(line, run);
  if (states.err) return {errorf("verify state: {}", wrap(states.err)), std::nullopt};
  const bool got = states.value[coil];
  if (got != on) {
    return {withKind(errorf("verification failed: relay {} on={}, want {}", relay, got, on),
                     errorKind::mismatch),
            states.value};
  }
  return {{}, states.value};
}

error writeAndVerify(const modbus::lineSettings& line, modbus::session& run, uint64_t relay,
                     bool on) {
  return writeAndReadBack(line, run, relay, on).err;
}

error checkEcho(const modbus::message& response, const modbus::message& request) {
  // The echo of unit and PDU is the module's word that it took this very
  // request (a CRC, where the framing has one, held already); anything
  // else and the read-back would prove nothing. Both show as the line's
  // RTU frames, so that the text reads the same over every transport.
  if (response == request) return {};
  return withKind(errorf("write response does not echo request: got {} want {}",
                         modbus::hex(modbus::encodeFrame(modbus::framing::rtu, response)),
                         modbus::hex(modbus::encodeFrame(modbus::framing::rtu, request))),
                  errorKind::mismatch);
}

}  // namespace vandrik::relay
