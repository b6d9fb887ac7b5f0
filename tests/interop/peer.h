// The libmodbus peer fixture: one line in a test starts a libmodbus RTU
// server behind a bridged wire.
//
//   modbusPeer peer = startPeer({"-baud", "19200", "-coils", "0x05"});
//   processResult r = runVandrik({"status", "-port", peer.link, "-baud", "19200"});
//   EXPECT_EQ(peer.received(), (std::vector<std::string>{"0101000000043dc9"}));
//   EXPECT_EQ(peer.stop(), "05");
//
// A peer owns its process (libmodbus-peer: the server and the bridge) and a
// temporary directory holding the link, the transcript and the program's
// output. It ends the process (SIGTERM, then SIGKILL after 5 s) and removes
// the directory when it goes out of scope, also when an assertion ends the
// test early; if the process did not exit with status 0, the test fails
// with its output. Do not pass -link or -transcript: the fixture sets them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vandrik::support {

struct modbusPeer {
  std::string link;  // the tool's end of the wire: give this to -port
  std::string transcriptPath;
  pid_t pid = -1;
  std::string directory;  // temporary, owned

  modbusPeer() = default;
  modbusPeer(const modbusPeer&) = delete;
  modbusPeer& operator=(const modbusPeer&) = delete;
  modbusPeer(modbusPeer&& other) noexcept;
  modbusPeer& operator=(modbusPeer&&) = delete;
  ~modbusPeer();

  // Current lines of the transcript (complete lines only).
  std::vector<std::string> transcript() const;
  // The hex of each request libmodbus took ("rx N <hex>" lines), in order.
  std::vector<std::string> received() const;
  // What the program wrote on standard output and error so far.
  std::string output() const;
  // Ends the peer now (SIGTERM, bounded wait) and returns the value of its
  // final "coils xx" line ("" if absent). Safe to call again.
  std::string stop();
};

// Starts libmodbus-peer with -link <dir>/ttyP0 -transcript <dir>/transcript
// and `args`, and waits (at most 10 s) for the link to appear. On failure the
// test fails (ADD_FAILURE, with the program's output) and the returned peer
// has an empty link.
modbusPeer startPeer(const std::vector<std::string>& args = {});

}  // namespace vandrik::support
