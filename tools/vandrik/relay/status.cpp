// status: read the four relays and print the state line. It only reads.
#include "commands.h"
#include "states.h"
#include "vandrik/options/options.h"

namespace vandrik::relay {

result<modbus::connection> parseStatus(const words& args) {
  return options::parseCommon("status", args, 9600);
}

error runStatus(const words& args, std::FILE* report) {
  const result<modbus::connection> parsed = parseStatus(args);
  if (parsed.err) return parsed.err;
  const result<relayStates> states = readStates(parsed.value);
  if (states.err) return states.err;
  printStates(report, states.value);
  return {};
}

}  // namespace vandrik::relay
