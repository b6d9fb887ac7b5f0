// The libmodbus peer fixture: one line in a test starts a libmodbus RTU
// server behind a bridged wire.
//
//   modbusPeer peer = startPeer({"-baud", "19200", "-coils", "0x05"});
//   processResult r = runVandrik({"status", "-port", peer.link, "-baud", "19200"});
//   EXPECT_EQ(peer.received(), (std::vector<std::string>{"0101000000043dc9"}));
//   EXPECT_EQ(peer.stop(), "05");
//
// A peer is a childProgram (support/child.h) running libmodbus-peer (the
// server and the bridge): it owns the process and a temporary directory,
// ends both when it goes out of scope, and fails the test with the
// program's output if it did not exit with status 0. A peer that does not
// start fails the test and ends it, so a test needs no check of peer.link.
// Do not pass -link or -transcript: the fixture sets them.
#pragma once

#include <string>
#include <vector>

#include "support/child.h"

namespace vandrik::support {

using modbusPeer = childProgram;

// Starts libmodbus-peer with -link <dir>/ttyP0 -transcript <dir>/transcript
// and `args`, and waits (at most 10 s) for the link to appear. On failure the
// test fails (ADD_FAILURE, with the program's output) and ends (startFailed
// is thrown, support/child.h): a peer returned has its link.
modbusPeer startPeer(const std::vector<std::string>& args = {});

}  // namespace vandrik::support
