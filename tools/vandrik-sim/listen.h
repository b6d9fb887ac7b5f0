// The network link (-listen): the listening socket and the connections it
// accepts. The event loop (module.h) decides what to do with each; the
// framing is framer.h's or mbap.h's.
//
// Every socket is non-blocking and close-on-exec. Writes to them go
// through os::sendBefore (vandrik/os/write.h): a client that went away is
// a failed write and never a SIGPIPE, and a write waits for room only
// until a deadline, as writes to the pty do.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "parse.h"
#include "vandrik/error.h"
#include "vandrik/os/clock.h"
#include "vandrik/os/fd.h"
#include "vandrik/os/write.h"

namespace vandrik::sim {

// Listens at `at`: HOST resolved with getaddrinfo and the first address it
// gives bound, with SO_REUSEADDR (a restarted module gets its port back at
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

}  // namespace vandrik::sim
