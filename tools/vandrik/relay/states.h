// Relay states: reading the four coils.
//
// `readStates` is the only way the program learns relay states: one
// read-coils transaction, accepted only as a reply whose PDU is function
// 0x01, byte count 1 and the data byte (`decodeStates`). The report lines
// that show them are made in report/.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "vandrik/error.h"
#include "vandrik/modbus/frame.h"
#include "vandrik/exchange/transaction.h"

namespace vandrik::relay {

using modbus::relayCount;

// Relay 1 first; true means ON. Index = coil address = relay number - 1.
using relayStates = std::array<bool, relayCount>;

result<relayStates> readStates(const modbus::lineSettings& line, modbus::session& run);
// The acceptance check of readStates on a response the transaction has
// passed: "unexpected read response: <hex>" (the reply as the line's RTU
// frame, on every transport), or the four states.
result<relayStates> decodeStates(const modbus::message& response);

}  // namespace vandrik::relay
