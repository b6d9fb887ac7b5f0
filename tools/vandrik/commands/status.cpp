// status: read the four relays and print the state line. It only reads.
#include "commands.h"
#include "flagsets.h"
#include "vandrik/relay/states.h"
#include "vandrik/report/report.h"

namespace vandrik::commands {

result<connectionSettings> parseStatus(const words& args) {
  return parseCommon(args);
}

error runStatus(const words& args, reportStream& report, modbus::tracer& trace) {
  const result<connectionSettings> parsed = parseStatus(args);
  if (parsed.err) return parsed.err;
  modbus::connection line = parsed.value.line;
  modbus::transactionIds ids;
  if (error err = prepareRun(line, parsed.value.trace, trace, ids)) return err;
  const result<relay::relayStates> states = relay::readStates(line);
  if (states.err) return states.err;
  report::emit(report, report::states{states.value});
  return {};
}

}  // namespace vandrik::commands
