// The gateway's service: its clients, their queue and the one line.
//
// One thread, one poll() over the listening socket, a signalfd (SIGTERM,
// SIGINT, SIGHUP), every client's connection and, while it is idle, the
// line (for a hang-up). A client's bytes are read as they come and cut
// into requests (request.h), which join one queue in order of arrival
// across the clients: what several sent during a forward is ordered by the
// time the kernel took each request's last byte (SO_TIMESTAMPNS). When the line is up, the queue not empty and the
// gap since the line last spoke has passed, the front request is
// forwarded (line.h) and its response written back at once. A request
// that need not go to the line (-read-only, -units, a unit cooling down,
// a line that is lost) is answered when it reaches the front, so a
// client's answers keep its order.
//
// What holds the line: only the forward under way, bounded by -timeout.
// Nothing a client does (sending garbage, never reading, a thousand
// connects) waits on anything but its own socket, and a client whose
// response does not fit into its socket at once is dropped.
#pragma once

#include "settings.h"
#include "vandrik/error.h"

namespace vandrik::gateway {

// Runs the gateway until SIGTERM or SIGINT: no error then. An error only
// when it cannot start (the line, the listening socket).
error serve(const settings& s);

}  // namespace vandrik::gateway
