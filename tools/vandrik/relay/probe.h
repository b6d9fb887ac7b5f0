// Module detection: which baud rate, and which address, a module answers at.
//
// `readDiustouAddress` asks a Diustou module for its own Modbus address
// with a vendor query that is not a transaction: one attempt, always
// preceded by the parser-clear sequence, and a reply of exactly 7 bytes,
// accepted only as 00 03 02 00 <address 1..255> <CRC>, CRC tested first
// (`checkDiustouAddressReply`).
// `runProbe` (commands.h) walks the fixed rate table with it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "vandrik/error.h"
#include "vandrik/options/values.h"

namespace vandrik::relay {

// The rates probe tries, in this order: the common defaults first.
inline constexpr int64_t probeRates[] = {9600, 38400, 19200, 115200, 57600, 4800};

result<uint8_t> readDiustouAddress(const std::string& port, int64_t baud, options::duration timeout);
// The check of the 7-byte reply: the address it reports, or the error.
result<uint8_t> checkDiustouAddressReply(std::span<const uint8_t, 7> reply);

}  // namespace vandrik::relay
