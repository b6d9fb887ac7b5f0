// set: switch one relay, once, and prove it.
#include "commands.h"
#include "switching.h"
#include "vandrik/options/options.h"
#include "vandrik/print.h"

namespace vandrik::relay {

result<options::writeRequest> parseSet(const words& args) {
  result<options::writeRequest> out;
  options::flagSet set{"set", {}, {}};
  options::addWriteFlags(set, out.value, "requested output state");
  options::addConfirmFlag(set, out.value);
  // The same record is bound to the flags and passed for validation, so the checks see the parsed
  // values.
  out.err = options::parseWrite(set, args, out.value);
  return out;
}

error runSet(const words& args, std::FILE* report) {
  const result<options::writeRequest> parsed = parseSet(args);
  if (parsed.err) return parsed.err;
  const options::writeRequest& w = parsed.value;
  // An error returns before the report line is printed, so "verified" appears only after
  // writeAndVerify has succeeded.
  if (error err = writeAndVerify(w.line, w.relay, w.on)) return err;
  printTo(report, "relay_{}: on={} verified\n", w.relay, w.on);
  return {};
}

}  // namespace vandrik::relay
