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
// once, the report stream in the form -json asks), then the command's
// settings executed within it. `line`, `traced` and `json` are the
// settings' own. Every failure of the parse is one of the words given.
template <typename Settings, typename Execute>
error within(const result<Settings>& parsed, const modbus::lineSettings& line, bool traced,
             bool json, reportStream& report, modbus::tracer& trace, Execute execute) {
  if (parsed.err) return withKind(parsed.err, errorKind::flags);
  report.form = json ? reportForm::json : reportForm::text;
  commands::runContext context{.session = {.trace = traced ? &trace : nullptr}, .report = report};
  if (error err = modbus::resolveNetwork(line, context.session)) return err;
  return execute(parsed.value, context);
}

error runCommand(const std::string& command, const std::vector<std::string>& rest,
                 reportStream& report, modbus::tracer& trace) {
  if (command == "probe") {
    const result<commands::probeSettings> p = commands::parseProbe(rest);
    return within(p, p.value.line, p.value.trace, p.value.json, report, trace,
                  commands::executeProbe);
  }
  if (command == "status") {
    const result<commands::connectionSettings> s = commands::parseStatus(rest);
    return within(s, s.value.line, s.value.trace, s.value.json, report, trace,
                  commands::executeStatus);
  }
  if (command == "set") {
    const result<commands::writeRequest> w = commands::parseSet(rest);
    return within(w, w.value.line, w.value.trace, w.value.json, report, trace,
                  commands::executeSet);
  }
  if (command == "set-temporary") {
    const result<commands::temporarySettings> t = commands::parseTemporary(rest);
    return within(t, t.value.write.line, t.value.write.trace, t.value.write.json, report, trace,
                  commands::executeTemporary);
  }
  if (command == "sequence") {
    const result<commands::sequenceSettings> s = commands::parseSequence(rest);
    return within(s, s.value.line, s.value.trace, s.value.json, report, trace,
                  commands::executeSequence);
  }
  if (command == "scan") {
    const result<commands::scanSettings> s = commands::parseScan(rest);
    return within(s, s.value.line, s.value.trace, s.value.json, report, trace,
                  commands::executeScan);
  }
  if (command == "version") {
    report::emit(report, report::version{versionText});
    return {};
  }
  return withKind(errorf("unknown command {}: {}", quote(command), wrap(usageError())),
                  errorKind::flags);
}

}  // namespace

error run(const std::vector<std::string>& args, std::FILE* out) {
  if (args.empty()) return usageError();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const bool versionCommand = args.front() == "version";
  // The run's one tracer: it counts from here and writes to standard error,
  // beside the error line, for a command given -trace.
  modbus::tracer trace{std::chrono::steady_clock::now(), STDERR_FILENO, 0};
  // The form is the words' until the parse has told it: a run whose words
  // do not parse answers in the form they ask for, the first word among
  // them (-json before the command word names no command, and that error
  // is told as JSON too). version stays text.
  reportStream report{out, {}, !versionCommand && commands::asksForJson(args)
                                   ? reportForm::json
                                   : reportForm::text};
  error err = runCommand(args.front(), rest, report, trace);
  // A report line lost to a failed write fails the run, once the command
  // has done all it had to (a sequence has restored), after its own error.
  if (report.failed) err = join(err, report.failed);
  // In JSON, the error is the report's last line too, for a program that
  // reads only standard output; the error line on standard error stays.
  // That object lost to a failed write is told as any lost line is, unless
  // a lost line is told already.
  if (err && report.form == reportForm::json) {
    const bool toldLost = static_cast<bool>(report.failed);
    report::emit(report, report::failure{err});
    if (!toldLost && report.failed) err = join(err, report.failed);
  }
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
