#include "run.h"

#include "vandrik/print.h"
#include "vandrik/quote.h"
#include "vandrik/commands/commands.h"

namespace vandrik {

error usageError() { return newError(usageText); }

error run(const std::vector<std::string>& args, std::FILE* report) {
  if (args.empty()) return usageError();
  const std::string& command = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());

  if (command == "probe") return commands::runProbe(rest, report);
  if (command == "status") return commands::runStatus(rest, report);
  if (command == "set") return commands::runSet(rest, report);
  if (command == "set-temporary") return commands::runTemporary(rest, report);
  if (command == "sequence") return commands::runSequence(rest, report);
  if (command == "version") {
    printTo(report, "{}\n", versionText);
    return {};
  }
  return errorf("unknown command {}: {}", quote(command), wrap(usageError()));
}

}  // namespace vandrik
