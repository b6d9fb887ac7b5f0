// set: switch one relay, once, and prove it.
#include "commands.h"
#include "flagsets.h"
#include "vandrik/relay/switching.h"
#include "vandrik/report/report.h"

namespace vandrik::commands {

result<writeRequest> parseSet(const words& args) {
  result<writeRequest> out;
  options::flagSet set{};
  wiringFlags wiring;
  addWriteFlags(set, out.value, "requested output state");
  addConfirmFlag(set, out.value);
  addWiringFlags(set, wiring);
  addTraceFlag(set, out.value.trace);
  out.err = parseWrite(set, args, out.value);
  if (!out.err) out.err = wireInto(set, wiring, out.value.line);
  return out;
}

error runSet(const words& args, reportStream& report, modbus::tracer& trace) {
  const result<writeRequest> parsed = parseSet(args);
  if (parsed.err) return parsed.err;
  writeRequest w = parsed.value;
  modbus::transactionIds ids;
  if (error err = prepareRun(w.line, w.trace, trace, ids)) return err;
  if (error err = relay::writeAndVerify(w.line, w.relay, w.on)) return err;
  report::emit(report, report::verifiedSet{w.relay, w.on});
  return {};
}

}  // namespace vandrik::commands
