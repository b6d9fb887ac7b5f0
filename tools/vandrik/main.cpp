// vandrik: drives a four-relay Modbus module over a serial line, or behind
// a network port (RTU over TCP, Modbus TCP).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vandrik/os/standard.h"
#include "vandrik/print.h"
#include "vandrik/run.h"

int main(int argc, char** argv) {
  // A closed standard descriptor must not become the serial device.
  if (!vandrik::os::fillClosedStandardDescriptors()) return 1;

  // A reader that goes away (`| head -1`, `| true`) must not end a run half
  // done, with a relay left switched: a report line nobody reads is only a
  // failed write, which changes nothing. Ignored before anything else, for
  // the whole process; nothing here relies on SIGPIPE (a serial line is a
  // terminal, which never raises it, and the network link writes with
  // MSG_NOSIGNAL).
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  // Report lines must leave the process as they are made: users pipe them,
  // and a signal may end the run at any moment.
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  // An empty argument vector (no program name) counts as no arguments.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  const vandrik::error err = vandrik::run(args, stdout);
  if (!err) return 0;
  vandrik::printTo(stderr, "vandrik: {}\n", err);
  std::exit(1);
}
