// The simulator fixture: one line in a test starts a relay module on a pty.
//
//   simulator sim = startSimulator({"-coils", "0x5"});
//   processResult r = runVandrik({"status", "-port", sim.link});
//   EXPECT_EQ(sim.received(), (std::vector<std::string>{"0101000000043dc9"}));
//
// Faults are scripted by request number (`rx N` in the transcript), and a
// test can wait for a request to act at that moment:
//
//   simulator sim = startSimulator({"-fault", "silent@2"});  // echo, then silence
//   ... start the tool ...
//   ASSERT_TRUE(sim.waitForRequest(2));  // the read-back has gone out
//
// A simulator is a childProgram (child.h): it owns the process and a
// temporary directory, ends both when it goes out of scope, and fails the
// test with the simulator's output if it did not exit with status 0.
// A simulator that does not start fails the test and ends it, so a test
// needs no check of sim.link.
//
// Do not pass -link or -transcript: the fixture sets them.
//
// A module behind a network listens on a port of the kernel's choosing,
// and its link is where it listens, HOST:PORT:
//
//   simulator sim = startListeningSimulator({"-framing", "mbap"});
//   runVandrik({"status", "-port", "tcp://" + sim.link});      // Modbus TCP
//   simulator rtu = startListeningSimulator({});
//   runVandrik({"status", "-port", "rtu+tcp://" + rtu.link});  // RTU over TCP
//
// The transcript then also has "accept N PEER" and "close N" lines.
#pragma once

#include <string>
#include <vector>

#include "support/child.h"
#include "support/process.h"

namespace vandrik::support {

using simulator = childProgram;

// Starts vandrik-sim with -link <dir>/ttyV0 -transcript <dir>/transcript and
// `args`, and waits (at most 10 s) for the link to appear. On failure the
// test fails (ADD_FAILURE, with the simulator's output) and ends (startFailed
// is thrown, child.h): a simulator returned has its link.
simulator startSimulator(const std::vector<std::string>& args = {});

// Starts vandrik-sim with -listen 127.0.0.1:0 (unless `args` hold a
// -listen of their own, such as "[::1]:0"), -transcript <dir>/transcript
// and `args`, and waits (at most 10 s) for its "listening HOST:PORT"
// line; `link` is then that HOST:PORT. Fails and ends the test as
// startSimulator does.
simulator startListeningSimulator(const std::vector<std::string>& args = {});

}  // namespace vandrik::support
