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

error runCommand(const std::string& command, const std::vector<std::string>& rest,
                 reportStream& report, modbus::tracer& trace) {
  if (command == "probe") return commands::runProbe(rest, report, trace);
  if (command == "status") return commands::runStatus(rest, report, trace);
  if (command == "set") return commands::runSet(rest, report, trace);
  if (command == "set-temporary") return commands::runTemporary(rest, report, trace);
  if (command == "sequence") return commands::runSequence(rest, report, trace);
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
