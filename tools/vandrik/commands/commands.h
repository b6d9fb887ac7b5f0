// The five relay commands. Each takes the words after its command word and
// the report stream, parses and validates its flags before touching the
// serial device, writes its report lines as results arrive and returns its
// failure as an error value. `trace` is the run's tracer: with -trace, a
// command hands it to every connection it makes.
//
// The parse of each command is a pure function of its own: the words give
// the command's settings, or the first error the command reports for them
// (flag syntax, stray words, then its bounds, in the command's order).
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

error runStatus(const words& args, reportStream& report, modbus::tracer& trace);
error runSet(const words& args, reportStream& report, modbus::tracer& trace);
error runTemporary(const words& args, reportStream& report, modbus::tracer& trace);
error runProbe(const words& args, reportStream& report, modbus::tracer& trace);
error runSequence(const words& args, reportStream& report, modbus::tracer& trace);

struct temporarySettings {
  writeRequest write;
  options::duration restoreAfter{0};  // 1s..60s once parsed
};

struct sequenceSettings {
  modbus::connection line;
  options::duration stepDelay{0};  // 200ms..5s once parsed
  uint64_t cycles = 0;             // 1..10 once parsed
  bool confirm = false;
  bool trace = false;
};

struct probeSettings {
  std::string port;
  uint64_t address = 0;
  options::duration timeout{0};
  modbus::lineWiring wiring{};
  std::optional<net::peer> network{};  // a network -port: one round, no rate scan
  bool trace = false;
};

result<connectionSettings> parseStatus(const words& args);
result<writeRequest> parseSet(const words& args);
result<temporarySettings> parseTemporary(const words& args);
result<sequenceSettings> parseSequence(const words& args);
result<probeSettings> parseProbe(const words& args);

}  // namespace vandrik::commands
