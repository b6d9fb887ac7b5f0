// The six relay commands, in two steps each. The parse is a pure function
// of its own: the words after the command word give the command's
// settings (where the module is and how to talk to it, `line`, with
// -trace; then the command's own), or the first error the command reports
// for them (flag syntax, stray words, then its bounds, in the command's
// order), before anything touches the device. The entry then makes the
// run's one context from them (run.cpp) and the command executes its
// settings within it: every transaction shares the context's session, the
// report lines go to its report stream as results arrive, and the failure
// comes back as an error value.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vandrik/commands/flagsets.h"
#include "vandrik/error.h"
#include "vandrik/exchange/transaction.h"
#include "vandrik/options/values.h"
#include "vandrik/print.h"

namespace vandrik::commands {

using words = std::vector<std::string>;

// One run's context, made once by the entry after the parse: the session
// that its transactions share (the tracer with -trace, the transaction
// identifiers, a network port's peer resolved once) and the report output.
struct runContext {
  modbus::session session;
  reportStream& report;
};

struct temporarySettings {
  writeRequest write;
  options::duration restoreAfter{0};  // 1s..60s once parsed
};

struct sequenceSettings {
  modbus::lineSettings line;
  options::duration stepDelay{0};  // 200ms..5s once parsed
  uint64_t cycles = 0;             // 1..10 once parsed
  bool confirm = false;
  bool trace = false;
  bool json = false;
};

// probe's line has no rate: each step of the scan sets its own. A network
// -port takes one round at the server's rate, no scan.
struct probeSettings {
  modbus::lineSettings line;
  bool trace = false;
  bool json = false;
};

// scan's line has no address: the list's addresses are asked in turn, in
// ascending order, each once. Its timeout is the one given, or the default
// (derivedScanTimeout, or networkScanTimeout for a network port).
struct scanSettings {
  modbus::lineSettings line;
  std::vector<uint8_t> addresses;  // ascending, no address twice, 1..maxScanAddress
  bool timeoutGiven = false;
  bool trace = false;
  bool json = false;
};

// The highest unit address a scan asks: 248 to 255 are reserved by Modbus.
inline constexpr uint64_t maxScanAddress = 247;

// A list such as 1-247 or 1,5,10-20: addresses and ascending ranges, comma
// separated, each address in 1..247 and listed once; the addresses in
// ascending order, or the first fault ("-addresses: ...").
result<std::vector<uint8_t>> parseAddressList(std::string_view list);
// The default response timeout of a scan at `baud`: the wire time of 17.5
// characters (request, the longest reply, and the silence before it) at 10
// bits each, rounded up to the millisecond, plus 20 ms.
std::chrono::nanoseconds derivedScanTimeout(int64_t baud);
// Its default over a network port.
std::chrono::nanoseconds networkScanTimeout();

result<connectionSettings> parseStatus(const words& args);
result<writeRequest> parseSet(const words& args);
result<temporarySettings> parseTemporary(const words& args);
result<sequenceSettings> parseSequence(const words& args);
result<probeSettings> parseProbe(const words& args);
result<scanSettings> parseScan(const words& args);

error executeStatus(const connectionSettings& s, runContext& run);
error executeSet(const writeRequest& w, runContext& run);
error executeTemporary(const temporarySettings& t, runContext& run);
error executeSequence(const sequenceSettings& s, runContext& run);
error executeProbe(const probeSettings& p, runContext& run);
error executeScan(const scanSettings& s, runContext& run);

}  // namespace vandrik::commands
