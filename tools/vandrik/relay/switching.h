// Verified switching: the one way the program changes a relay.
//
// `writeAndVerify` writes one coil (coil address = relay - 1), demands the
// module's exact echo of the request (unit and PDU), then reads the four states back in a
// second transaction and compares the written relay alone: other relays
// may change meanwhile without failing the write. `writeAndReadBack` is
// the same, and hands over the four states it read back, for a caller
// that must know the others too (the restore of `sequence`). The write's
// transaction makes its two attempts like any other, so a write whose
// first attempt failed goes out once more after the parser-clear sequence:
// a coil written to a fixed state twice is in that state all the same.
// Once the transaction has failed, the write is not tried again here, nor
// after a failed read-back: what the module did cannot be told, and more
// relay writes on a guess are not safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "vandrik/error.h"
#include "vandrik/exchange/transaction.h"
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
verifiedWrite writeAndReadBack(const modbus::lineSettings& line, modbus::session& run,
                               uint64_t relay, bool on);
error writeAndVerify(const modbus::lineSettings& line, modbus::session& run, uint64_t relay,
                     bool on);

// The echo check of writeAndVerify on the write's response: the request
// itself, unit and PDU byte for byte, or "write response does not echo
// request: got HEX want HEX", both as the line's RTU frames.
error checkEcho(const modbus::message& response, const modbus::message& request);

}  // namespace vandrik::relay
