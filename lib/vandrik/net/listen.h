// Listening for network clients: where, as a command line writes it
// (-listen HOST:PORT), the listening socket and the connections it
// accepts. The simulator's network link and the gateway's clients.
//
// Every socket is non-blocking and close-on-exec. Writes to them go
// through os::sendBefore (vandrik/os/write.h) or a send of their own with
// MSG_NOSIGNAL: a client that went away is a failed write and never a
// SIGPIPE.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vandrik/error.h"
#include "vandrik/os/fd.h"

namespace vandrik::net {

// Where to listen, as -listen writes it: HOST:PORT, HOST a dotted IPv4
// address, a name, or an IPv6 address in brackets ("[::1]:1502", stored
// without them); PORT decimal, 0 to 65535 (0: the kernel chooses). The
// form only: whether HOST resolves is the run's business.
struct listenAddress {
  std::string host;
  uint16_t port = 0;

  bool operator==(const listenAddress&) const = default;
};
error parseListenAddress(std::string_view text, listenAddress& out);

// Listens at `at`: HOST resolved with getaddrinfo and the first address it
// gives bound, with SO_REUSEADDR (a restarted server gets its port back at
// once) and, for IPv6, only IPv6 (it listens only where it is told).
// `bound` is the address actually bound, as HOST:PORT ("127.0.0.1:40123",
// "[::1]:40123").
error openListener(const listenAddress& at, os::uniqueFd& out, std::string& bound);

// Takes one waiting connection, non-blocking, with TCP_NODELAY (a reply's
// pieces go out as they are written), a small send queue (16 KiB asked
// for) and its peer as HOST:PORT. `out`
// stays empty when none is waiting.
error acceptConnection(int listener, os::uniqueFd& out, std::string& peer);

// Closes with a reset (SO_LINGER 0): the peer reads "connection reset by
// peer" once it has taken what was sent before.
void resetConnection(os::uniqueFd& fd);

}  // namespace vandrik::net
