// sequence: exercise all four relays, then put back what was found.
//
// Once the original states are read, the run is armed and the restore
// always runs, whichever way the run ends: completed, a switch failed, or
// SIGINT, SIGTERM or SIGHUP (the first one ends the run at the next pause,
// or before the first switch when it comes that early). The finishing
// steps are plain code after the run, so the restore's error reaches the
// result. During the restore the signals have the actions they had before
// the run: by default a signal then ends the process, as usual. A report
// line waits for a slow reader, but never past the cancellation: see tell;
// nor does the run's last line, its error object with -json, which the
// report stream drops once cancelled when it finds no room at once.
#include <array>
#include <cstdio>
#include <exception>
#include <optional>

#include "commands.h"
#include "flagsets.h"
#include "vandrik/os/watcher.h"
#include "vandrik/relay/states.h"
#include "vandrik/relay/switching.h"
#include "vandrik/report/report.h"

namespace vandrik::commands {

namespace {

constexpr options::duration minStepDelay = std::chrono::milliseconds(200);
constexpr options::duration maxStepDelay = std::chrono::seconds(5);
constexpr uint64_t maxCycles = 10;

using relay::relayCount;
using relay::relayStates;
using os::signalWatcher;
using relay::writeAndVerify;

error checkSequence(const options::flagSet& set, const sequenceSettings& s) {
  if (error err = options::unexpectedArguments(set)) return err;
  if (error err = checkConnection(s.line)) return err;
  if (!s.confirm) return newError("-confirm is required because this operates all four physical relays");
  if (s.stepDelay < minStepDelay || s.stepDelay > maxStepDelay) {
    return newError("-step-delay must be between 200ms and 5s");
  }
  if (s.cycles < 1 || s.cycles > maxCycles) return newError("-cycles must be between 1 and 10");
  return {};
}

const char* word(bool on) { return on ? "ON" : "OFF"; }

// A report line of the armed run and of the restore after it. A reader
// that does not read may slow the run, but must not keep a cancellation
// from the restore: once one is raised, a line that has no room at once is
// abandoned (lost), and the run goes on.
void tell(reportStream& report, signalWatcher& watcher, const report::reportEvent& event) {
  if (!os::waitForRoom(watcher, fileno(report.out))) return;
  report::emit(report, event);
}

// The pause after a switch, traced; false when a signal ends it.
bool stepPause(const sequenceSettings& s, modbus::session& session, signalWatcher& watcher) {
  modbus::emit(session.trace, modbus::pauseEvent{"step", s.stepDelay});
  return os::waitForStep(watcher, s.stepDelay);
}

// A switch that failed: its own error, unless a signal ended its wait for
// a held line (-wait). Then it was stopped, not refused: the run is
// interrupted, as at a pause.
error switchFailed(error err, const error& interrupted) {
  if (kindOf(err).kind == errorKind::interrupted) return interrupted;
  return err;
}

// The armed part of the run: normalise, then the cycles. Each switch is
// followed by one pause, and a pause is where a signal ends the run. A
// signal that came before the first switch (while the originals' line
// waited for room, say) ends it there: nothing has moved yet, and nothing
// will.
error exercise(const sequenceSettings& s, runContext& run, signalWatcher& watcher) {
  const error interrupted = withKind(newError("sequence interrupted"), errorKind::interrupted);
  // A look at the signals, no pause: before the first line of the run, and
  // after it, which a signal may have abandoned.
  const auto stopped = [&] { return !os::waitForStep(watcher, std::chrono::nanoseconds{0}); };
  if (stopped()) return interrupted;
  tell(run.report, watcher, report::normalizing{});
  if (stopped()) return interrupted;
  for (uint64_t r = 1; r <= relayCount; ++r) {
    if (error err = writeAndVerify(s.line, run.session, r, false)) {
      return switchFailed(errorf("normalize relay {}: {}", r, wrap(err)), interrupted);
    }
  }
  if (!stepPause(s, run.session, watcher)) return interrupted;

  for (uint64_t c = 1; c <= s.cycles; ++c) {
    for (const bool on : {true, false}) {
      tell(run.report, watcher, report::cycleStart{c, s.cycles, on});
      for (uint64_t r = 1; r <= relayCount; ++r) {
        if (error err = writeAndVerify(s.line, run.session, r, on)) {
          return switchFailed(errorf("cycle {} turn relay {} {}: {}", c, r, word(on), wrap(err)),
                              interrupted);
        }
        tell(run.report, watcher, report::stepSwitched{r, on});
        if (!stepPause(s, run.session, watcher)) return interrupted;
      }
    }
  }
  return {};
}

// The run must not end the process between arming and the end of the
// restore: whatever escapes it becomes the run's error.
error exerciseGuarded(const sequenceSettings& s, runContext& run, signalWatcher& watcher) {
  try {
    return exercise(s, run, watcher);
  } catch (const std::exception& e) {
    return errorf("sequence stopped: {}", e.what());
  } catch (...) {
    return newError("sequence stopped");
  }
}

// Writes every relay back, also ones already right and after a failure of
// an earlier one; joins the failures in relay order. Each write verifies
// only its own relay, and a module may move another one meanwhile: the
// read-back of the last write, which comes after all four, must show
// every relay whose write did not fail as found, or that relay is a
// failure too (no extra transaction: the read-back is there already).
error restoreOriginalStates(const modbus::lineSettings& line, const relayStates& original,
                            runContext& run, signalWatcher& watcher) {
  std::vector<error> failures;
  std::array<bool, relayCount> failed{};  // relays whose own write failed
  std::optional<relayStates> last;
  for (uint64_t r = 1; r <= relayCount; ++r) {
    relay::verifiedWrite w = relay::writeAndReadBack(line, run.session, r, original[r - 1]);
    if (w.err) {
      failures.push_back(errorf("relay {}: {}", r, wrap(w.err)));
      failed[r - 1] = true;
    }
    last = w.readBack;
  }
  for (uint64_t r = 1; last && r <= relayCount; ++r) {
    if (failed[r - 1] || (*last)[r - 1] == original[r - 1]) continue;
    failures.push_back(withKind(errorf("relay {}: read back on={} after the restore, want on={}",
                                       r, (*last)[r - 1], original[r - 1]),
                                errorKind::mismatch));
  }
  error joined = join(failures);
  if (!joined) tell(run.report, watcher, report::sequenceRestored{});
  return joined;
}

}  // namespace

result<sequenceSettings> parseSequence(const words& args) {
  result<sequenceSettings> out;
  sequenceSettings& s = out.value;
  options::flagSet set{};
  addCommonFlags(set, s.line);
  options::addDuration(set, &s.stepDelay, "step-delay", std::chrono::milliseconds(750),
                       "pause between relay operations (200ms-5s)");
  options::addUnsigned(set, &s.cycles, "cycles", 2, "number of ON/OFF sequences (1-10)");
  options::addBool(set, &s.confirm, "confirm", false, "confirm physical relay operation");
  wiringFlags wiring;
  addWiringFlags(set, wiring);
  addTraceFlag(set, s.trace);
  addJsonFlag(set, s.json);
  out.err = options::parse(set, args);
  if (!out.err) out.err = checkSequence(set, s);
  if (!out.err) out.err = wireInto(set, wiring, s.line);
  return out;
}

error executeSequence(const sequenceSettings& s, runContext& run) {
  const result<relayStates> original = relay::readStates(s.line, run.session);
  if (original.err) {
    return errorf("read original states; refusing to start sequence: {}", wrap(original.err));
  }

  // Armed from here, before the first line: the restore runs whatever
  // happens, and a signal while that line waits for room stops the run
  // rather than the process.
  signalWatcher watcher;
  if (error err = os::watchSignals(watcher)) return err;
  tell(run.report, watcher, report::sequenceOriginal{original.value});

  // A signal also ends a wait for a held line: the restore comes first.
  run.session.cancel = watcher.fd;
  const error ran = exerciseGuarded(s, run, watcher);
  run.session.cancel = -1;
  os::releaseSignals(watcher);
  // The run was stopped: no line of the rest of it waits for a reader.
  if (watcher.cancelled) run.report.cancelled = true;
  const error restored = restoreOriginalStates(s.line, original.value, run, watcher);

  if (!restored) return ran;
  return join(ran, errorf("restore original states: {}", wrap(restored)));
}

}  // namespace vandrik::commands
