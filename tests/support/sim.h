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
// A simulator owns its process and a temporary directory holding the link,
// the transcript and the simulator's standard error. It ends the process
// (SIGTERM, then SIGKILL after 5 s) and removes the directory when it goes
// out of scope, also when an assertion ends the test early. If the
// simulator did not exit with status 0 by itself or on SIGTERM (a crash, a
// sanitizer report), the test fails with its standard error.
//
// Do not pass -link or -transcript: the fixture sets them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"

namespace vandrik::support {

struct simulator {
  std::string link;            // give this to -port
  std::string transcriptPath;
  pid_t pid = -1;
  std::string directory;       // temporary, owned

  simulator() = default;
  simulator(const simulator&) = delete;
  simulator& operator=(const simulator&) = delete;
  simulator(simulator&& other) noexcept;
  simulator& operator=(simulator&& other) noexcept;
  ~simulator();

  // Current lines of the transcript (complete lines only).
  std::vector<std::string> transcript() const;
  // The hex of each request taken ("rx N <hex>" lines), in order.
  std::vector<std::string> received() const;
  // Waits (bounded) until the transcript shows request n (numbered from 1);
  // true if it does. The request is taken, and its reply (if any) about to
  // go out.
  bool waitForRequest(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Waits (bounded) until a transcript line starts with `prefix`; true if
  // one does. For input the simulator records but does not answer.
  bool waitForLine(const std::string& prefix,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // What the simulator wrote on standard error so far.
  std::string errors() const;
  // Ends the simulator now (SIGTERM, bounded wait) and returns the value of
  // its final "coils xx" line ("" if absent). Safe to call again.
  std::string stop();
};

// Starts vandrik-sim with -link <dir>/ttyV0 -transcript <dir>/transcript and
// `args`, and waits (at most 10 s) for the link to appear. On failure the
// test fails (ADD_FAILURE, with the simulator's standard error) and the
// returned simulator has an empty link.
simulator startSimulator(const std::vector<std::string>& args = {});

}  // namespace vandrik::support
