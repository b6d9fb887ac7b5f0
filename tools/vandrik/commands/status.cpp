// status: read the four relays and print the state line. It only reads.
#include "commands.h"
#include "flagsets.h"
#include "vandrik/relay/states.h"
#include "vandrik/report/report.h"

namespace vandrik::commands {

result<connectionSettings> parseStatus(const words& args) {
  return parseCommon(args);
}

error executeStatus(const connectionSettings& s, runContext& run) {
  const result<relay::relayStates> states = relay::readStates(s.line, run.session);
  if (states.err) return states.err;
  report::emit(run.report, report::states{states.value});
  return {};
}

}  // namespace vandrik::commands
