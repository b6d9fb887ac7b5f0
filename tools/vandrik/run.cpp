#include "run.h"

#include <unistd.h>

#include <chrono>

#include "vandrik/print.h"
#include "vandrik/quote.h"
#include "vandrik/commands/commands.h"
#include "vandrik/report/report.h"

namespace vandrik {

error usageError() { return newError(usageText); }

namespace {

// A parsed command's run: the run's one context (the tracer where -trace
// was given, the transaction identifiers, a network port's peer resolved
// once, the report stream), then the command's settings executed within
// it. `line` and `traced` are the settings' own.
template <typename Settings, typename Execute>
error within(const result<Settings>& parsed, const modbus::lineSettings& line, bool traced,
             reportStream& report, modbus::tracer& trace, Execute execute) {
  if (parsed.err) return parsed.err;
  commands::runContext context{.session = {.trace = traced ? &trace : nullptr}, .report = report};
  if (error err = modbus::resolveNetwork(line, context.session)) return err;
  return execute(parsed.value, context);
}

error runCommand(const std::string& command, const std::vector<std::string>& rest,
                 reportStream& report, modbus::tracer& trace) {
  if (command == "probe") {
    const result<commands::probeSettings> p = commands::parseProbe(rest);
    return within(p, p.value.line, p.value.trace, report, trace, commands::executeProbe);
  }
  if (command == "status") {
    const result<commands::connectionSettings> s = commands::parseStatus(rest);
    return within(s, s.value.line, s.value.trace, report, trace, commands::executeStatus);
  }
  if (command == "set") {
    const result<commands::writeRequest> w = commands::parseSet(rest);
    return within(w, w.value.line, w.value.trace, report, trace, commands::executeSet);
  }
  if (command == "set-temporary") {
    const result<commands::temporarySettings> t = commands::parseTemporary(rest);
    return within(t, t.value.write.line, t.value.write.trace, report, trace,
                  commands::executeTemporary);
  }
  if (command == "sequence") {
    const result<commands::sequenceSettings> s = commands::parseSequence(rest);
    return within(s, s.value.line, s.value.trace, report, trace, commands::executeSequence);
  }
  if (command == "scan") {
    const result<commands::scanSettings> s = commands::parseScan(rest);
    return within(s, s.value.line, s.value.trace, report, trace, commands::executeScan);
  }
  if (command == "version") {
    report::emit(report, report::version{versionText});
    return {};
  }
  return errorf("unknown command {}: {}", quote(command), wrap(usageError()));
}

}  // namespace

error run(const std::vector<std::string>& args, std::FILE* out) {
  if (args.empty()) return usageError();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // The run's one tracer: it counts from here and writes to standard error,
  // beside the error line, for a command given -trace.
  modbus::tracer trace{std::chrono::steady_clock::now(), STDERR_FILENO, 0};
  reportStream report{out, {}};
  error err = runCommand(args.front(), rest, report, trace);
  // A report line lost to a failed write fails the run, once the command
  // has done all it had to (a sequence has restored), after its own error.
  if (report.failed) err = join(err, report.failed);
  // Lines dropped at the end of the run are told. Before an error line,
  // which main writes waiting for room, the count waits for room too: a
  // reader that gets the error line gets the count with it, in order.
  // Without one, only if they can be told now.
  if (err) {
    modbus::tellDroppedBeforeError(trace);
  } else {
    modbus::tellDropped(trace);
  }
  return err;
}

}  // namespace vandrik
