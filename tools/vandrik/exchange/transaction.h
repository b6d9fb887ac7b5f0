// One Modbus transaction: a request out, one checked response back; and
// the Diustou address query, which is not one.
//
// Over a network (-port tcp:// or rtu+tcp://) an attempt connects in place
// of the open and closes the connection at its end. RTU over TCP carries
// the line's frames and clear retry unchanged. Modbus TCP puts the MBAP
// header (mbap.h) in place of the CRC, with a new transaction identifier
// for each request; there is no parser to clear, so its second attempt is a
// plain retry, and the responses it takes go on in their RTU form.
//
// `exchange` makes a plain attempt and, if that fails for any reason, one
// clear retry that first sends the parser-clear sequence. Each attempt
// (`exchangeOnce`) opens its link (link.h), flushes, writes, reads the
// response within the response timeout and closes the link on every path; it
// checks the responder's address, the length the function code implies,
// the CRC and the exception flag, with the two pure checks below. What the
// response says is for the caller to check.
//
// `readDiustouAddress` asks a Diustou module for its own Modbus address
// with a vendor query: one attempt, always preceded by the parser-clear
// sequence, and a reply of exactly 7 bytes, accepted only as
// 00 03 02 00 <address 1..255> <CRC>, CRC tested first
// (`checkDiustouAddressReply`).
//
// The wiring: with -rs485 the link turns the transceiver around each frame
// (link.h); a line that cannot is told at the first open and not retried.
// With -echo each frame written is first read back and compared within the
// attempt's time: a difference is a collision ("echo differs from what was
// sent: sent HEX, read HEX"). Without it, a response refused by its
// checks that holds the whole request just sent (and, for a write, whose
// reply is its request, a byte more) ends "; the line echoes what is sent:
// try -echo"; a timeout or a lost connection never does.
//
// Over a network, a flush that finds the connection reset or closed ends
// the attempt with that error (a serial line's flush result is ignored).
//
// With a tracer on the connection, every attempt traces its open (with the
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
#include "vandrik/exchange/trace.h"
#include "vandrik/links/tcp/tcp.h"
#include "vandrik/links/serial/rs485.h"

namespace vandrik::modbus {

// How the line is wired, beyond what the adapter does by itself.
struct lineWiring {
  serial::rs485Mode rs485 = serial::rs485Mode::off;  // who turns the transceiver
  bool echo = false;  // the line hands back every byte sent: read and compare it

  bool operator==(const lineWiring&) const = default;
};

// The Modbus TCP transaction identifiers of a run: each request takes the
// next. Owned by the run, so that no two requests of it share one.
struct transactionIds {
  uint16_t last = 0;
};

// The line to the module, as every transaction takes it.
struct connection {
  std::string port;                     // serial device path, or the network -port as given
  int64_t baud = 0;                     // line speed, bits per second
  uint64_t address = 0;                 // Modbus unit address
  std::chrono::nanoseconds timeout{0};  // response timeout of one attempt
  tracer* trace = nullptr;              // the run's, with -trace; none: untraced
  lineWiring wiring{};
  // Set for a network -port: where it points, resolved once per run.
  std::optional<net::peer> network{};
  transactionIds* ids = nullptr;        // the run's; none: every request takes 1

  bool operator==(const connection&) const = default;
};

// True when the connection speaks Modbus TCP: no CRC, no parser to clear.
bool overMBAP(const connection& line);

result<frame> exchange(const connection& line, std::span<const uint8_t> request);
result<frame> exchangeOnce(const connection& line, std::span<const uint8_t> request, bool clear);

// The first three bytes of a response: the responder's address, then the
// function code. Yields the length of the whole frame that the header
// implies (5 for an exception, 5 + byte count for read coils, 8 for write
// coil), or "response address %d, want %d" / "unexpected Modbus function".
result<size_t> checkResponseHeader(std::span<const uint8_t, 3> header, uint64_t address);

// The whole frame, as long as its header said: the CRC, then the exception
// flag.
error checkResponseFrame(std::span<const uint8_t> response);

// The address the module on the line reports. The query goes to address
// 0, whatever the line's address is.
result<uint8_t> readDiustouAddress(const connection& line);
// The check of the 7-byte reply: the address it reports, or the error.
result<uint8_t> checkDiustouAddressReply(std::span<const uint8_t, 7> reply);

}  // namespace vandrik::modbus
