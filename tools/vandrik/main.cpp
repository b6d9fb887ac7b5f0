// vandrik: drives a four-relay Modbus module over a serial line, or behind
// a network port (RTU over TCP, Modbus TCP).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vandrik/print.h"
#include "vandrik/run.h"

namespace {

// A standard descriptor the caller closed (`2>&-`) would be the number the
// next open gets: the serial device would become standard error, and every
// trace or error line would go to the module. /dev/null takes each such
// place first (an open takes the lowest free number). False if it cannot.
bool fillClosedStandardDescriptors() {
  pollfd standard[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  int ready;
  do {
    ready = poll(standard, 3, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return false;
  for (const pollfd& p : standard) {
    if ((p.revents & POLLNVAL) == 0) continue;
    if (open("/dev/null", O_RDWR) != p.fd) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!fillClosedStandardDescriptors()) return 1;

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
