// The gateway's service: its clients, their queue and the one line.
//
// One thread, one poll() over the listening socket, a signalfd (SIGTERM,
// SIGINT, SIGHUP), every client's connection and, while it is idle, the
// line (for a hang-up). A client's bytes are read as they come and cut
// into requests (request.h), which wait in that client's own queue. The
// clients with requests waiting take turns, one request a turn: a client
// that has more goes to the back after its turn, behind the clients whose
// requests came meanwhile, and those join in order of arrival (what
// several sent during a forward is ordered by the time the kernel took
// each request's last byte, SO_TIMESTAMPNS). So a client waits for at most
// one transaction of each other client, however many another sent ahead.
// When the line is up and the gap since the line last spoke has passed,
// the request whose turn it is is forwarded (line.h) and its response
// written back at once. A request that need not go to the line
// (-read-only, -units, a unit cooling down, a line that is lost) is
// answered in its turn too, so a client's answers keep its order.
//
// A lost line is reopened after a pause that doubles up to 2 s; a line
// reopened counts as back only once a transaction on it has been answered
// or it has stayed open for a few seconds, so that a serial server that
// takes each connection and drops it is a reopen that failed, not a line
// back, and its pause keeps growing.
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
