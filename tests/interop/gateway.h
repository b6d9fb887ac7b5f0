// The gateway fixture: the simulator, and vandrik-gateway in front of it,
// started for one test.
//
//   gatewayed g = startGatewayed(backEnd::pty, {"-coils", "0x05"});
//   processResult r = runVandrik({"status", "-port", g.port()});  // tcp://127.0.0.1:PORT
//   EXPECT_EQ(g.sim.received(), (std::vector<std::string>{"0101000000043dc9"}));
//   EXPECT_EQ(g.stop(), "05");  // the gateway ends first, then the simulator
//
// The module behind the gateway is reached one of two ways:
// - backEnd::pty: the simulator on its pseudo-terminal, the gateway's
//   -port its link;
// - backEnd::serialServer: the simulator listening with -framing rtu, as
//   a module behind an Ethernet serial server, the gateway's -port
//   rtu+tcp://127.0.0.1:PORT.
//
// The gateway listens with -listen 127.0.0.1:0 and is ready once its log
// says "listening on ADDR": ADDR is where the clients go. It runs through
// gatewayCommand() (under the emulator in a cross build; the simulator is
// native there). It is ended with SIGTERM when stopped or when the fixture
// goes out of scope, also when an assertion ends the test early, and the
// test fails with its log unless it then exits with status 0 after
// "stopped on SIGTERM". A gateway that does not start fails the test and
// ends it (startFailed, support/child.h), as a simulator does.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/sim.h"

namespace vandrik::support {

// vandrik-gateway as started for a test. Its standard output and error go
// to one log file in a temporary directory of its own.
struct gatewayProcess {
  pid_t pid = -1;
  std::string directory;  // temporary, owned
  std::string logPath;
  std::string address;    // where it listens: 127.0.0.1:PORT

  gatewayProcess() = default;
  gatewayProcess(const gatewayProcess&) = delete;
  gatewayProcess& operator=(const gatewayProcess&) = delete;
  gatewayProcess(gatewayProcess&& other) noexcept;
  gatewayProcess& operator=(gatewayProcess&& other) noexcept;
  ~gatewayProcess();

  // What it wrote so far.
  std::string log() const;
  // Ends it (SIGTERM, bounded wait) and returns its whole log. Safe to
  // call again.
  std::string stop();
};

// Starts the gateway with -listen 127.0.0.1:0 and `args` (-port among
// them), and waits (at most 10 s) for its "listening on ADDR" line.
gatewayProcess startGateway(const std::vector<std::string>& args);

enum class backEnd { pty, serialServer };
std::string backEndName(backEnd behind);

struct gatewayed {
  backEnd behind = backEnd::pty;
  simulator sim;
  gatewayProcess gateway;  // declared after the simulator: ended first

  // The tool's -port: tcp://127.0.0.1:PORT.
  std::string port() const { return "tcp://" + gateway.address; }
  // The gateway's listening port alone, for mbpoll's -p.
  std::string tcpPort() const { return gateway.address.substr(gateway.address.rfind(':') + 1); }
  // Ends the gateway, then the simulator; the simulator's final coils.
  std::string stop();
};

// The simulator with `simArgs` behind `behind`, and the gateway in front
// of it with `gatewayArgs` beside its -port and -listen.
gatewayed startGatewayed(backEnd behind, const std::vector<std::string>& simArgs,
                         const std::vector<std::string>& gatewayArgs = {});

}  // namespace vandrik::support
