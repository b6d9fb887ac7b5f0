// Relay states: reading the four coils and printing the state line.
//
// `readStates` is the only way the program learns relay states: one
// read-coils transaction, accepted only as a reply whose PDU is function
// 0x01, byte count 1 and the data byte (`decodeStates`). `printStates` writes the state
// line, the report that status, probe and sequence share.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "vandrik/error.h"
#include "vandrik/modbus/frame.h"
#include "vandrik/exchange/transaction.h"
#include "vandrik/print.h"

namespace vandrik::relay {

using modbus::relayCount;

// Relay 1 first; true means ON. Index = coil address = relay number - 1.
using relayStates = std::array<bool, relayCount>;

result<relayStates> readStates(const modbus::connection& line);
// The acceptance check of readStates on a response the transaction has
// passed: "unexpected read response: <hex>" (the reply as the line's RTU
// frame, on every transport), or the four states.
result<relayStates> decodeStates(const modbus::message& response);
void printStates(reportStream& report, const relayStates& states);
// The state line itself, line feed included.
std::string stateLine(const relayStates& states);

}  // namespace vandrik::relay
