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
  addJsonFlag(set, out.value.json);
  out.err = parseWrite(set, args, out.value);
  // The wiring flags are filled in by the parse, so they can go into the line settings only after
  // it; an earlier error skips this step and is returned unchanged.
  if (!out.err) out.err = wireInto(set, wiring, out.value.line);
  return out;
}

error executeSet(const writeRequest& w, runContext& run) {
  // An error returns before the report, so the verified line is printed only for a proven switch.
  // No earlier state is kept here to put back.
  if (error err = relay::writeAndVerify(w.line, run.session, w.relay, w.on)) return err;
  report::emit(run.report, report::verifiedSet{w.relay, w.on});
  return {};
}

}  // namespace vandrik::commands
