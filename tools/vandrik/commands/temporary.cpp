// set-temporary: switch one relay, hold it, put it back, prove both.
//
// The hold is a plain sleep and the command catches no signal: Ctrl-C,
// SIGTERM or a hang-up during the hold ends the process at once and the
// relay keeps its temporary state. That is the documented contract;
// `sequence` is the command that restores on a signal. A closed pipe is no
// signal here (main ignores SIGPIPE): the restore still runs.
#include <thread>

#include "commands.h"
#include "flagsets.h"
#include "vandrik/relay/states.h"
#include "vandrik/relay/switching.h"
#include "vandrik/report/report.h"

namespace vandrik::commands {

namespace {
constexpr options::duration minRestoreAfter = std::chrono::seconds(1);
constexpr options::duration maxRestoreAfter = std::chrono::seconds(60);
}  // namespace

result<temporarySettings> parseTemporary(const words& args) {
  result<temporarySettings> out;
  temporarySettings& t = out.value;
  options::flagSet set{};
  addWriteFlags(set, t.write, "temporary output state");
  options::addDuration(set, &t.restoreAfter, "restore-after", std::chrono::seconds(5),
                       "restoration delay (1s-60s)");
  addConfirmFlag(set, t.write);
  wiringFlags wiring;
  addWiringFlags(set, wiring);
  addTraceFlag(set, t.write.trace);
  addJsonFlag(set, t.write.json);
  out.err = parseWrite(set, args, t.write);
  if (!out.err && (t.restoreAfter < minRestoreAfter || t.restoreAfter > maxRestoreAfter)) {
    out.err = newError("-restore-after must be between 1s and 60s");
  }
  if (!out.err) out.err = wireInto(set, wiring, t.write.line);
  return out;
}

error executeTemporary(const temporarySettings& t, runContext& run) {
  const writeRequest& w = t.write;
  // What to put back is read before anything is written.
  const result<relay::relayStates> original = relay::readStates(w.line, run.session);
  if (original.err) return errorf("read original state; refusing to write: {}", wrap(original.err));
  const bool kept = original.value[w.relay - 1];

  if (error err = relay::writeAndVerify(w.line, run.session, w.relay, w.on)) return err;
  report::emit(run.report, report::temporarySet{w.relay, w.on, kept, t.restoreAfter});

  modbus::emit(run.session.trace, modbus::pauseEvent{"hold", t.restoreAfter});
  std::this_thread::sleep_for(t.restoreAfter);

  // Written even when the state did not change: the restore is proven, not assumed.
  if (error err = relay::writeAndVerify(w.line, run.session, w.relay, kept)) {
    return errorf("restore relay {}: {}", w.relay, wrap(err));
  }
  report::emit(run.report, report::restored{w.relay, kept});
  return {};
}

}  // namespace vandrik::commands
