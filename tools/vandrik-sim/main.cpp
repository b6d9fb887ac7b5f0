// vandrik-sim: a stand-in for the four-relay Modbus RTU module, on a
// pseudo-terminal or behind a network. Try vandrik without hardware, and
// run the serial and network tests.
//
//   vandrik-sim -link /tmp/ttyV0 &
//   vandrik status -port /tmp/ttyV0
//   vandrik set -port /tmp/ttyV0 -relay 2 -on -confirm
//   kill %1                        # SIGINT/SIGTERM: removes the link
//
//   vandrik-sim -listen 127.0.0.1:1502 -framing mbap &   # a Modbus TCP gateway
//   vandrik status -port tcp://127.0.0.1:1502
//   vandrik-sim -listen 127.0.0.1:1503 &                 # a serial server, RTU frames
//   vandrik status -port rtu+tcp://127.0.0.1:1503
//
// It creates a pty, publishes the device under the -link symlink once the
// line is ready, and answers like an RTU slave with coils 0..3: read coils
// (0x01) and write single coil (0x05), exceptions 01/02/03 for what it does
// not support, broadcasts (unit 0) carried out without a reply, requests with
// a bad CRC or for another unit ignored. It answers only while the line runs
// at its -baud rate (as the tool set it on the pty, custom rates included):
// at any other speed the bytes are garbage to it, and with -wrong-rate-reply
// it answers them with the garbage its reply becomes at that speed. With
// -echo it sends every byte it receives straight back, before any reply,
// as a 2-wire RS-485 line does.
//
// Test runs are scripted by request number: request N is the N-th request
// it takes, shown as `rx N <hex>` in the transcript. -fault takes a list of
// rules NAME, NAME@FROM or NAME@FROM:COUNT; they act in the order given,
// several on one request if their windows meet, and the transcript tags the
// request with the rules that acted (`rx 2 <hex> fault=silent`):
//
//   -fault silent@2                    request 1 is answered, then all is silent
//   -fault bad-echo@3:2                request 3 and its retry echo wrongly
//   -fault drift@2:1 -drift-relay 4    request 2, a write to relay 1, 2 or 3,
//                                      also flips relay 4
//   -fault silent@1:1 -clear-reply 0101010ad18f
//                                      the first request is lost, and the
//                                      clear retry's sequence draws junk
//   -echo -fault collision@2:1         request 2's echo comes back garbled,
//                                      and it is not answered
//
// With -address 3,17,200 it is a bus of modules on the one line, each with
// coils of its own; -fault silent/17 names one of them.
//
// With -listen it prints "listening HOST:PORT" (the address bound) once
// ready; the transcript then also tells each connection, "accept N
// PEER" and "close N", and the faults refuse, drop, reset and one-client
// play a network link that misbehaves.
//
// The flags are read with vandrik's own parser (-name value, -name=value, one
// or two dashes, numbers as 0x05, 0b0101, 5); `vandrik-sim -help` lists them
// from the same table that defines them.
//
// Exit status: 0 after a signal or the hangup fault, 1 when it cannot start,
// 2 for a bad command line.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "module.h"
#include "output.h"
#include "settings.h"


int main(int argc, char** argv) {
  // A reader of standard output or error that went away must not end the
  // module: a write there fails and is ignored (output.h).
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  vandrik::sim::commandLine cl;
  if (const vandrik::error err = vandrik::sim::parseCommandLine(args, cl)) {
    vandrik::sim::say(STDERR_FILENO, fmt::format("vandrik-sim: {}\nrun vandrik-sim -help for the flags\n", err));
    return 2;
  }
  if (cl.help) {
    vandrik::sim::say(STDOUT_FILENO, vandrik::sim::usageText());
    return 0;
  }
  if (const vandrik::error err = vandrik::sim::runModule(cl.s)) {
    vandrik::sim::say(STDERR_FILENO, fmt::format("vandrik-sim: {}\n", err));
    return 1;
  }
  return 0;
}
