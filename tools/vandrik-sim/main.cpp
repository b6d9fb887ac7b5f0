// vandrik-sim: a stand-in for the four-relay Modbus RTU module, on a
// pseudo-terminal. Try vandrik without hardware, and run the serial tests.
//
//   vandrik-sim -link /tmp/ttyV0 &
//   vandrik status -port /tmp/ttyV0
//   vandrik set -port /tmp/ttyV0 -relay 2 -on -confirm
//   kill %1                        # SIGINT/SIGTERM: removes the link
//
// It creates a pty, publishes the device under the -link symlink once the
// line is ready, and answers like an RTU slave with coils 0..3: read coils
// (0x01) and write single coil (0x05), exceptions 01/02/03 for what it does
// not support, broadcasts (unit 0) carried out without a reply, requests with
// a bad CRC or for another unit ignored. It answers only while the line runs
// at its -baud rate (as the tool set it on the pty, custom rates included):
// at any other speed the bytes are garbage to it.
//
// Flags (`-name value` or `-name=value`; `vandrik-sim -help` lists them):
//   -link PATH          symlink to publish (required)
//   -baud N             line speed it answers at (9600)
//   -address N          unit address (1; with -diustou the reported address)
//   -coils N            initial coil byte, bit 0 = relay 1 (0; written as for
//                       vandrik: 0x05, 0b0101, 5)
//   -diustou            answer the Diustou address query 00 03 00 00 00 01 85 DB
//   -diustou-address N  the address it reports (255)
//   -transcript FILE    record frames: rx, rx-clear, rx-ignored, tx, coils lines
//   -wire-time          each byte sent takes 10 bit times
//   -fault NAME         silent | clear-only | bad-crc | wrong-address |
//                       exception | fragments | trailing | bad-echo | stuck |
//                       delay | hangup | respond, with -fault-count N and the
//                       fault's own flags: -exception-code N, -fragment-size N,
//                       -fragment-delay DUR, -trailing-bytes N, -stuck-relay N,
//                       -delay DUR, -hangup-delay DUR, -response HEX,
//                       -response-crc
//
// Exit status: 0 after a signal or the hangup fault, 1 when it cannot start,
// 2 for a bad command line.
#include <cstdio>
#include <string>
#include <vector>

#include "module.h"
#include "settings.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  vandrik::sim::commandLine cl;
  if (const vandrik::error err = vandrik::sim::parseCommandLine(args, cl)) {
    fmt::print(stderr, "vandrik-sim: {}\nrun vandrik-sim -help for the flags\n", err);
    return 2;
  }
  if (cl.help) {
    fmt::print("{}", vandrik::sim::usageText);
    return 0;
  }
  if (const vandrik::error err = vandrik::sim::runModule(cl.s)) {
    fmt::print(stderr, "vandrik-sim: {}\n", err);
    return 1;
  }
  return 0;
}
