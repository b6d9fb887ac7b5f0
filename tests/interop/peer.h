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
//
// The same server reached by any of the three ways a module is reached:
//
//   reachedPeer p = startPeerBy(way::tcp, {"-coils", "0x05"});
//   processResult r = runVandrik({"status", "-port", p.port});
//   EXPECT_EQ(p.peer.received(), (std::vector<std::string>{"0101000000043dc9"}));
//   EXPECT_EQ(p.stop(), "05");
//
// - way::line: the RTU server on its bridged wire, as startPeer starts it;
//   the tool's -port is the link, and it needs the wire's -baud.
// - way::rtuOverTCP: the RTU server on its bridged wire, behind socat
//   bridging the wire's tool end to a listening TCP port, as an Ethernet
//   serial server in transparent mode carries a line: rtu+tcp://127.0.0.1:PORT.
//   socat serves one connection at a time (max-children=1), as such a
//   server does: a connection that ended must let go of the line before
//   the next one opens it, or two openers would share its bytes. It opens
//   the line at the peer's speed: the wire carries bytes intact only then.
// - way::tcp: libmodbus's own Modbus TCP server (libmodbus-peer -tcp),
//   at tcp://127.0.0.1:PORT; its transcript holds each request in its RTU
//   form, so the expected frames are the serial line's.
//
// socat runs in a session of its own, so that ending it ends the children
// it forks for connections too; a socat that does not report its port
// within 10 s fails the test and ends it, as a peer does. It is ended
// before the peer, also when an assertion ends the test early.
#pragma once

#include <sys/types.h>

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

// socat: between a peer's wire and a TCP port on 127.0.0.1, or a virtual
// port's pseudo-terminal and a TCP connection (below). Ends its whole
// session (SIGTERM, then SIGKILL) when stopped or destroyed; fails the test
// with socat's log if it ended any other way than on that SIGTERM.
struct serialServer {
  pid_t pid = -1;  // also its session's and process group's number
  std::string logPath;
  int port = 0;

  serialServer() = default;
  serialServer(const serialServer&) = delete;
  serialServer& operator=(const serialServer&) = delete;
  serialServer(serialServer&& other) noexcept;
  serialServer& operator=(serialServer&& other) noexcept;
  ~serialServer();

  std::string log() const;
  // Ends socat and every child it forked (bounded). Safe to call again.
  void stop();
};

// Starts socat serving `peer`'s link (opened at `baud`, 8N1 raw) on a port
// of 127.0.0.1 the kernel chooses; socat's log goes to the peer's
// directory. On failure the test fails and ends, as startPeer's does.
serialServer startSerialServer(const modbusPeer& peer, int baud);

// socat between a pseudo-terminal it makes and a connection to `hostPort`
// (on 127.0.0.1), as the virtual serial port a redirector makes of an
// Ethernet serial server: a program that speaks RTU only on a line reaches
// a module at rtu+tcp:// through `link`. The link and socat's log go to
// `directory`, which the caller owns; socat must still run when stopped
// (it outlives the program's closes of the link). On failure the test
// fails and ends, as startPeer's does.
struct virtualPort {
  serialServer socat;
  std::string link;
};
virtualPort startVirtualPort(const std::string& directory, const std::string& hostPort);

enum class way { line, rtuOverTCP, tcp };

struct reachedPeer {
  way how = way::line;
  modbusPeer peer;      // the transcript and the final coils
  serialServer server;  // rtuOverTCP only; declared after the peer, so ended first
  std::string port;     // the tool's -port: the link, rtu+tcp://... or tcp://...

  // Ends socat, then the peer; the peer's final coils (peer.h's stop).
  std::string stop();
};

// A libmodbus server with `args` (not -link, -transcript, -tcp or -baud)
// reached the given way; `baud` is the wire's speed on a line and behind
// socat (given to the peer as -baud and to socat), unused over tcp://.
reachedPeer startPeerBy(way how, const std::vector<std::string>& args, int baud = 9600);

// The connections the server took: libmodbus's "accept" lines over tcp://,
// socat's "accepting connection" lines over rtu+tcp://; none on a line.
size_t connectionsTaken(const reachedPeer& p);

// The MBAP header of each request a -tcp peer took, in order, as hex.
std::vector<std::string> mbapHeaders(const modbusPeer& peer);

// "line", "rtu_over_tcp" or "tcp", for test names and traces.
std::string wayName(way how);

}  // namespace vandrik::support
