// A correct RTU slave with coils 0..3: read coils (0x01), write single coil
// (0x05), exceptions 01/02/03 for the rest, broadcasts carried out without
// a reply, and the Diustou address query when enabled. Pure: what it
// answers and switches for one complete request; the fault rules (faults.h)
// then change that outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "settings.h"
#include "vandrik/modbus/frame.h"

namespace vandrik::sim {

// Why the module leaves bytes alone, as the transcript's rx-ignored line
// tells it. The correct slave refuses for crc and address; react (react.h)
// adds baud and partial, the Modbus TCP framer (mbap.h) a malformed header.
enum class ignoreReason { crc, address, baud, partial, mbap };

// The reason as the transcript writes it.
std::string_view ignoreReasonName(ignoreReason reason);

// How a correct module treats one complete request.
struct outcome {
  std::optional<ignoreReason> ignored;  // crc or address when the request is not taken
  bool answer = false;  // taken and answered (broadcasts are taken, not answered)
  modbus::frame reply;  // set when answer
  uint8_t coils = 0;    // coil states after the request
  bool write = false;   // a valid write-single-coil, of coil `coil`
  uint8_t coil = 0;
};

outcome serveRequest(const settings& s, uint8_t coils, std::span<const uint8_t> request);

// The same for the module at address `unit`, one of a bus's
// (settings::units): it takes what is sent to `unit` or broadcast.
outcome serveAt(const settings& s, uint8_t unit, uint8_t coils, std::span<const uint8_t> request);

// The exception reply: unit, function | 0x80, code, CRC.
modbus::frame exceptionReply(uint8_t unit, uint8_t function, uint8_t code);

}  // namespace vandrik::sim
