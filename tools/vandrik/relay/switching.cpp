#include "switching.h"

#include <algorithm>

#include "states.h"
#include "vandrik/exchange/transaction.h"

namespace vandrik::relay {

verifiedWrite writeAndReadBack(const modbus::connection& line, uint64_t relay, bool on) {
  const uint16_t coil = static_cast<uint16_t>(relay - 1);
  const modbus::frame request =
      modbus::requestWriteCoil(static_cast<uint8_t>(line.address & 0xFF), coil, on);
  const result<modbus::frame> response = modbus::exchange(line, request);
  if (response.err) return {response.err, std::nullopt};
  if (error err = checkEcho(response.value, request)) return {err, std::nullopt};

  const result<relayStates> states = readStates(line);
  if (states.err) return {errorf("verify state: {}", wrap(states.err)), std::nullopt};
  const bool got = states.value[coil];
  if (got != on) {
    return {errorf("verification failed: relay {} on={}, want {}", relay, got, on), states.value};
  }
  return {{}, states.value};
}

error writeAndVerify(const modbus::connection& line, uint64_t relay, bool on) {
  return writeAndReadBack(line, relay, on).err;
}

error checkEcho(std::span<const uint8_t> response, std::span<const uint8_t> request) {
  // The echo, CRC included, is the module's word that it took this very
  // request; anything else and the read-back would prove nothing.
  if (std::equal(response.begin(), response.end(), request.begin(), request.end())) return {};
  return errorf("write response does not echo request: got {} want {}", modbus::hex(response),
                modbus::hex(request));
}

}  // namespace vandrik::relay
