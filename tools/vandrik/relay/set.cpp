// set: switch one relay, once, and prove it.
#include "commands.h"
#include "switching.h"
#include "vandrik/options/options.h"
#include "vandrik/print.h"

namespace vandrik::relay {

error runSet(const words& args, std::FILE* report) {
  options::writeRequest w;
  options::flagSet set{"set", {}, {}};
  options::addWriteFlags(set, w, "requested output state");
  options::addConfirmFlag(set, w);
  if (error err = options::parseWrite(set, args, w)) return err;

  if (error err = writeAndVerify(w.opts, w.relay, w.on)) return err;
  printTo(report, "relay_{}: on={} verified\n", w.relay, w.on);
  return {};
}

}  // namespace vandrik::relay
