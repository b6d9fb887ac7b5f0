// The five relay commands, in two steps each. The parse is a pure function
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

result<connectionSettings> parseStatus(const words& args);
result<writeRequest> parseSet(const words& args);
result<temporarySettings> parseTemporary(const words& args);
result<sequenceSettings> parseSequence(const words& args);
result<probeSettings> parseProbe(const words& args);

error executeStatus(const connectionSettings& s, runContext& run);
error executeSet(const writeRequest& w, runContext& run);
error executeTemporary(const temporarySettings& t, runContext& run);
error executeSequence(const sequenceSettings& s, runContext& run);
error executeProbe(const probeSettings& p, runContext& run);

}  // namespace vandrik::commands
