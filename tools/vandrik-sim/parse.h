// The simulator's values with a syntax of their own, beyond what the flag
// parser knows: bytes in hex, relay lists and the fault-rule language (the
// fault kinds, their names, and rules that act on a window of request
// numbers). Pure: each fills its output or returns why the text is not one;
// the settings checks (settings.cpp) name the flag.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vandrik/error.h"
#include "vandrik/net/listen.h"
#include "vandrik/modbus/frame.h"

namespace vandrik::sim {

enum class faultKind {
  silent,
  clearOnly,
  badCRC,
  wrongAddress,
  exception,
  fragments,
  trailing,
  badEcho,
  stuck,
  drift,
  delay,
  hangup,
  respond,
  chaos,
  collision,
  flood,
  // The header of a Modbus TCP reply (-framing mbap): by request.
  wrongTID,
  wrongProtocol,
  wrongLength,
  wrongUnit,
  // Connections (-listen): refuse, drop and one-client by connection
  // number, reset by request.
  refuse,
  drop,
  reset,
  oneClient,
};

// Every fault, in the order the -help text lists them.
inline constexpr std::array allFaults = {
    faultKind::silent,   faultKind::clearOnly, faultKind::badCRC, faultKind::wrongAddress,
    faultKind::exception, faultKind::fragments, faultKind::trailing, faultKind::badEcho,
    faultKind::stuck,    faultKind::drift,     faultKind::delay,  faultKind::hangup,
    faultKind::respond,  faultKind::chaos,     faultKind::collision, faultKind::flood,
    faultKind::wrongTID, faultKind::wrongProtocol, faultKind::wrongLength, faultKind::wrongUnit,
    faultKind::refuse,   faultKind::drop,      faultKind::reset,  faultKind::oneClient,
};

// The faults whose window counts connections (in the order accepted, from
// 1) rather than requests.
bool countsConnections(faultKind kind);

// The faults that act on the Modbus TCP header alone: -framing mbap only.
bool actsOnHeader(faultKind kind);

// The faults of a network link: -listen only.
bool needsListener(faultKind kind);

// One -fault rule: `kind` acts on requests (or connections, as
// countsConnections says) from..from+count-1, and when it names a unit only
// on what the module at that address takes.
struct faultRule {
  faultKind kind = faultKind::silent;
  uint64_t from = 1;   // request numbers start at 1
  uint64_t count = 0;  // 0: no end
  uint8_t unit = 0;    // 0: every module

  bool operator==(const faultRule&) const = default;
};

// The name -fault and the transcript use.
std::string_view faultName(faultKind kind);

// Two hex digits a byte, either case, nothing between them; empty is no bytes.
error parseHex(std::string_view text, modbus::frame& out);

// Relays 1..4, comma-separated, as the bit mask of coils (bit 0 = relay 1).
error parseRelayList(std::string_view text, uint8_t& mask);

// "silent", "bad-echo@5:2", "silent/17@2:1", ... Each item NAME, NAME@FROM or
// NAME@FROM:COUNT with FROM and COUNT at least 1, NAME optionally followed
// by /UNIT (1 to 255), numbers written as for any flag. Whether the unit is
// served is the settings' check.
error parseFaultRules(std::string_view text, std::vector<faultRule>& out);

// Unit addresses 1..255, comma-separated, each a single address or a range
// FIRST-LAST (FIRST at most LAST), numbers written as for any flag; no
// address twice. `out` holds them in ascending order.
error parseUnitList(std::string_view text, std::vector<uint8_t>& out);

// Whether a -address word is a list or range rather than one number: a
// comma, or a dash after the first character.
bool isUnitList(std::string_view text);

// Where to listen (-listen): the library's, as the gateway writes it too.
using net::listenAddress;
using net::parseListenAddress;

}  // namespace vandrik::sim
