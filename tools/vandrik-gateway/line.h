// The gateway's line: the one link it holds from start to end, and the
// forwarding of one request over it.
//
// The link is the tool's (vandrik/links/link.h): a serial device opened
// with exclusive use, the lock, low latency and the transceiver's direction
// as -rs485 says, or a connection to a serial server (rtu+tcp://). It is
// opened once and kept; it is closed only when it is lost, on SIGHUP and
// at the end, and the close gives back what the open took.
//
// A forward writes the request as an RTU frame (the input flushed first,
// the transceiver turned around it, its echo read back with -echo), then
// reads the reply as far as the line's checks need: the unit, the
// function (the request's, or its exception), the length its function
// code tells (modbus/framing.h), or, for a function whose reply's length
// only the line knows, up to t3.5 of silence; then the CRC. It judges
// nothing beyond that. A broadcast (unit 0) is written and never read.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "request.h"
#include "settings.h"
#include "vandrik/error.h"
#include "vandrik/links/link.h"
#include "vandrik/trace/trace.h"

namespace vandrik::gateway {

// Opens the line as the settings say, tracing the open. The error is the
// tool's: "open /dev/ttyUSB0: Serial port busy", "connect ...".
result<modbus::link> openLine(const settings& s, modbus::tracer* trace);
// Closes it, tracing the close.
void closeLine(modbus::link& l, const settings& s, modbus::tracer* trace);
// The descriptor to watch for a hang-up while the line is idle.
int lineDescriptor(const modbus::link& l);

enum class outcome {
  answered,   // `pdu` is the reply
  broadcast,  // written; nobody answers
  failed,     // timeout, a reply refused by the checks, a collision: 0x0B
  lost,       // the line itself failed (a hang-up, a read or write error): 0x0A
};

struct forwarded {
  outcome result = outcome::failed;
  modbus::frame pdu;
  // Failed or lost: why, in the link's words, but "hang-up" for a serial
  // device that hung up in the middle of it, as the idle line's is told.
  error err;
};

// One request over the line; `client` names it in the trace.
forwarded forward(modbus::link& l, const settings& s, modbus::tracer* trace,
                  const clientRequest& request, std::string_view client);

}  // namespace vandrik::gateway
