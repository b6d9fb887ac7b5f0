// The simulator's values with a syntax of their own, beyond what the flag
// parser knows: bytes in hex, relay lists and fault rules. Pure: each fills
// its output or returns why the text is not one; the settings checks
// (settings.cpp) name the flag.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "settings.h"
#include "vandrik/error.h"
#include "vandrik/modbus/frame.h"

namespace vandrik::sim {

// Two hex digits a byte, either case, nothing between them; empty is no bytes.
error parseHex(std::string_view text, modbus::frame& out);

// Relays 1..4, comma-separated, as the bit mask of coils (bit 0 = relay 1).
error parseRelayList(std::string_view text, uint8_t& mask);

// "silent", "bad-echo@5:2", ... Each item NAME, NAME@FROM or NAME@FROM:COUNT
// with FROM and COUNT at least 1, numbers written as for any flag.
error parseFaultRules(std::string_view text, std::vector<faultRule>& out);

}  // namespace vandrik::sim
