// Verified switching: the one way the program changes a relay.
//
// `writeAndVerify` writes one coil (coil address = relay - 1), demands the
// module's exact echo of the request, then reads the four states back in a
// second transaction and compares the written relay alone: other relays
// may change meanwhile without failing the write. `writeAndReadBack` is
// the same, and hands over the four states it read back, for a caller
// that must know the others too (the restore of `sequence`). A write whose
// transaction failed is never repeated here: whether it reached the module
// cannot be told, and a relay write on a guess is not safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "vandrik/error.h"
#include "vandrik/modbus/transaction.h"
#include "vandrik/relay/states.h"

namespace vandrik::relay {

// A verified write's outcome: its failure, if any, and the four states of
// the read-back whenever one came (also when the written relay read back
// wrong).
struct verifiedWrite {
  error err;
  std::optional<relayStates> readBack;
};

// relay must lie in 1..4; the caller has checked it.
verifiedWrite writeAndReadBack(const modbus::connection& line, uint64_t relay, bool on);
error writeAndVerify(const modbus::connection& line, uint64_t relay, bool on);

// The echo check of writeAndVerify on the write's response: the request
// itself, byte for byte, or "write response does not echo request".
error checkEcho(std::span<const uint8_t> response, std::span<const uint8_t> request);

}  // namespace vandrik::relay
