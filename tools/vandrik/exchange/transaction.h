// One Modbus transaction: a request out, one checked response back; and
// the Diustou address query, which is not one.
//
// Requests and replies are messages (the unit and the PDU, frame.h); the
// line's framing (framing.h) makes them bytes on the link and back,
// and says what differs between framings: whether a parser on the far side
// may need the clear sequence, whether requests carry a transaction
// identifier, whether the line may echo. Over a network (-port tcp:// or
// rtu+tcp://) an attempt connects in place of the open and closes the
// connection at its end; rtu+tcp:// carries the line's frames and clear
// retry unchanged; tcp:// (Modbus TCP) gives each request the run's next
// transaction identifier, and its second attempt is a plain retry.
//
// `exchange` makes a plain attempt and, if that fails for any reason, one
// retry that first sends the parser-clear sequence where the framing has a
// parser to clear. Each attempt (`exchangeOnce`) opens its link (link.h),
// flushes, writes, reads the response within the response timeout and
// closes the link on every path; the framing checks the reply's head
// (address, or the Modbus TCP header) and the length its function code
// implies, then the CRC where there is one, then the exception flag and
// the function (framing.h). What the response says is for the caller to
// check.
//
// `readDiustouAddress` asks a Diustou module for its own Modbus address
// with a vendor query: one attempt, preceded by the parser-clear sequence
// where the framing has a parser, and a reply accepted only as unit 0 with
// the PDU 03 02 00 <address 1..255> (`checkDiustouAddressReply`); on a
// serial line its 7 bytes are read at once and the CRC is tested first.
//
// The wiring: with -rs485 the link turns the transceiver around each frame
// (link.h); a line that cannot is told at the first open and not retried.
// With -echo each frame written is first read back and compared within the
// attempt's time: a difference is a collision ("echo differs from what was
// sent: sent HEX, read HEX"). Without it, on a framing whose line may echo,
// a response refused by its checks that holds the whole request just sent
// (and, for a write, whose reply is its request, a byte more) ends "; the
// line echoes what is sent: try -echo"; a timeout or a lost connection
// never does.
//
// Over a network, a flush that finds the connection reset or closed ends
// the attempt with that error (a serial line's flush result is ignored).
//
// A line held by another program (-wait): an attempt whose open finds the
// device locked or in exclusive use, or whose connect is refused or reset,
// or whose connection is reset before the server said or took anything (at
// the flush, the request's write, or the first read of the reply with no
// byte come), tries again until the line is free or -wait has passed since
// the attempt began; then it fails with the error it met last, as without
// -wait. It does not spin: it sleeps between tries, from 0.25 ms on,
// doubling up to 2 ms, short enough that the line is not left idle long
// between holders. A reset after any byte of a reply (or after the clear
// sequence), an orderly close, a timeout is not a held line: those end as
// they would. The first try traces as ever; a try after it traces nothing
// of a failure that finds the line still held: the wait's own line tells
// it (trace.h).
// The hold itself is the attempt's: the next attempt of the command opens
// afresh, and may have to wait again. Without -wait (0s) the first error
// stands, with the same system calls as ever.
//
// With a tracer in the run's session, every attempt traces its open (with the
// settings read back from the line), its writes, each read, a timeout with
// what had arrived, the settle pause and its close (trace.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vandrik/error.h"
#include "vandrik/modbus/frame.h"
#include "vandrik/modbus/framing.h"
#include "vandrik/trace/trace.h"
#include "vandrik/links/tcp/tcp.h"
#include "vandrik/links/serial/rs485.h"

namespace vandrik::modbus {

// How the line is wired, beyond what the adapter does by itself.
struct lineWiring {
  serial::rs485Mode rs485 = serial::rs485Mode::off;  // who turns the transceiver
  bool echo = false;  // the line hands back every byte sent: read and compare it

  bool operator==(const lineWiring&) const = default;
};

// Where the module is and how to talk to it, as a command's flags say:
// plain settings, the same for every transaction of the run.
struct lineSettings {
  std::string port;                     // serial device path, or the network -port as given
  int64_t baud = 0;                     // line speed, bits per second
  uint64_t address = 0;                 // Modbus unit address
  std::chrono::nanoseconds timeout{0};  // response timeout of one attempt
  std::chrono::nanoseconds wait{0};     // how long an attempt waits for a held line (-wait)
  lineWiring wiring{};
  std::optional<net::endpoint> network{};  // a network -port, parsed; resolved by the run

  bool operator==(const lineSettings&) const = default;
};

// The Modbus TCP transaction identifiers of a run: each request takes the
// next, so that no two requests of it share one.
struct transactionIds {
  uint16_t last = 0;
};

// What the transactions of one run share, made once before the first of
// them: the tracer, the transaction identifiers, and a network port's
// peer with its addresses, resolved once (resolveNetwork).
struct session {
  tracer* trace = nullptr;       // the run's, with -trace; none: untraced
  transactionIds ids{};
  std::optional<net::peer> peer{};  // set for a network port once resolved
  // Set: a descriptor that, once readable, ends a wait for a held line
  // (-wait) at once: sequence's signals, so that an interrupted run goes to
  // its restore without waiting on. The attempt then fails as cancelled
  // ("wait for the line (held: lock) cancelled", kind interrupted, not the
  // busy line's error), and the exchange makes no retry.
  int cancel = -1;
};

// Resolves a network port's host into the session, once per run, tracing
// the addresses found or why there are none ("resolve HOST: <why>"). A
// serial line needs nothing.
error resolveNetwork(const lineSettings& line, session& run);

// How the line frames its messages: a network port's scheme says; a
// serial line's frames are RTU.
framing framingOf(const lineSettings& line);

result<message> exchange(const lineSettings& line, session& run, const message& request);
result<message> exchangeOnce(const lineSettings& line, session& run, const message& request,
                             bool clear);

// One attempt as exchangeOnce makes it, for a scan: an exception reply is
// taken as the reply (a module is there), and the result says whether the
// link was reached at all (opened, or connected), as a scan of a device
// that is not there ends at once. On a line other units share (RTU, on a
// serial line or over rtu+tcp://), the reply is heard past whatever comes
// before it within the response timeout: a whole frame that is not the
// unit's reply (a late reply of another unit, a function not asked) and
// each stretch of bytes that make no frame are passed over, each traced
// ("refused ...") and counted in `refused`. A wait that ends on the start
// of the unit's own reply is a timeout, and not counted.
struct answer {
  result<message> reply;
  bool reached = false;
  uint64_t refused = 0;  // what was heard and passed over as no reply of the unit
};
answer askOnce(const lineSettings& line, session& run, const message& request, bool clear);

// The address the module on the line reports. The query goes to unit 0,
// whatever the line's address is.
result<uint8_t> readDiustouAddress(const lineSettings& line, session& run);
// The check of the decoded reply: the address it reports, or "unexpected
// Diustou address response: HEX", the reply shown as the line's frame.
result<uint8_t> checkDiustouAddressReply(const message& reply);

}  // namespace vandrik::modbus
