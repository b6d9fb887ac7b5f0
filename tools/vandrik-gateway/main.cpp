// vandrik-gateway: owns a serial line (or a serial server behind
// rtu+tcp://) and serves Modbus TCP clients on it, one transaction at a
// time.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server.h"
#include "settings.h"
#include "vandrik/options/flags.h"
#include "vandrik/os/standard.h"
#include "vandrik/print.h"

int main(int argc, char** argv) {
  // A closed standard descriptor must not become the serial device.
  if (!vandrik::os::fillClosedStandardDescriptors()) return 1;
  // A client that goes away is a failed send (MSG_NOSIGNAL), and a log
  // reader that goes away a failed write: neither may end the service.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string listing;
  const vandrik::result<vandrik::gateway::settings> s =
      vandrik::gateway::parseSettings(args, &listing);
  if (s.err) {
    if (is(s.err, vandrik::options::helpRequested())) {
      vandrik::printTo(stdout, "Usage: vandrik-gateway -port DEVICE [flags]\n\n{}", listing);
      return 0;
    }
    vandrik::printTo(stderr, "vandrik-gateway: {}\n", s.err);
    return 1;
  }
  if (const vandrik::error err = vandrik::gateway::serve(s.value)) {
    vandrik::printTo(stderr, "vandrik-gateway: {}\n", err);
    return 1;
  }
  return 0;
}
