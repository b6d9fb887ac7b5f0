// The gateway under test: started on a line with -listen 127.0.0.1:0,
// its standard error in a file of its own (the log, read as it grows),
// its port read from "listening on ADDR".
//
//   support::simulator sim = support::startSimulator();
//   gateway gw({"-port", sim.link, "-timeout", "200ms"});
//   connection c = connectTo(gw.port);
//
// It is ended when it goes out of scope (SIGTERM, then SIGKILL after 5 s),
// and the test fails unless it exited with status 0: a crash or a
// sanitizer report never passes unseen.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sim.h"

namespace vandrik::gateway_test {

struct stopped {
  support::processResult result;
  std::chrono::milliseconds took{0};  // from the signal to the exit
};

struct gateway {
  std::string directory;  // temporary, owned: holds the log
  std::string logPath;
  support::runningProgram program;
  std::string address;    // as bound: "127.0.0.1:40123"
  uint16_t port = 0;

  // Starts it with `args` and -listen 127.0.0.1:0; fails and ends the test
  // (support::startFailed) if it does not say where it listens within 10 s.
  explicit gateway(const std::vector<std::string>& args);
  gateway(const gateway&) = delete;
  gateway& operator=(const gateway&) = delete;
  ~gateway();

  // The log so far.
  std::string log() const;
  // Whether the log holds `line` as a whole line (bounded wait).
  bool waitForLine(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Lines of the log that start with `prefix`.
  size_t linesStartingWith(const std::string& prefix) const;
  // Whether a line is in the log now.
  bool hasLine(const std::string& line) const;
  // Its open descriptors now (/proc/PID/fd), -1 if unreadable.
  int openDescriptors() const;
  // The number its next descriptor would get, -1 if unreadable.
  int lowestFreeDescriptor() const;
  // Sends `sig` and collects the exit within `limit` (killed after it).
  stopped stop(int sig, std::chrono::milliseconds limit);
  bool running() const { return program.pid > 0; }
};

// What reached the simulator's line: its transcript's rx, rx-ignored and
// rx-clear lines.
std::vector<std::string> lineInput(const support::simulator& sim);

// Whether what a client sent has reached the gateway and been read by it:
// in /proc/net/tcp, the client's end has nothing unacknowledged and the
// gateway's end nothing unread. (qemu-user emulates no SIOCOUTQ.)
bool readByGateway(uint16_t gatewayPort, const std::string& clientLocal);

}  // namespace vandrik::gateway_test
