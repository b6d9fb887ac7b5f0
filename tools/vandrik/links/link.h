// The link an attempt talks over, as the transaction sees it.
//
// Each kind of link lives in a folder of its own beside this file (serial/:
// the serial device; tcp/: a TCP connection) and is one alternative of
// `link`. The calls here hand each operation to the kind at hand, which has
// a function of the same name and shape for it, so the transaction never
// asks which kind it holds: a new kind is a new folder and one more
// alternative. What the kinds share (turn.h) sits here, so that no kind
// includes another.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "vandrik/error.h"
#include "vandrik/exchange/trace.h"
#include "vandrik/os/clock.h"
#include "vandrik/os/io.h"
#include "vandrik/links/tcp/tcp.h"
#include "vandrik/links/serial/serial.h"

namespace vandrik::modbus {

using link = std::variant<serial::serialPort, net::tcpLink>;

struct connection;

// Opens the link the connection names: the serial device at its rate, its
// transceiver's direction switched as -rs485 says; or a connection to the
// network peer within the response timeout, each address that refused
// traced. The error is the kind's own, unwrapped.
result<link> openLink(const connection& line);
// True for an open's error that every attempt on this link would meet
// again (it cannot switch the transceiver as asked): not worth a retry.
bool unusableLink(const error& err);
// Traces the open, with what the link reports of itself (the line
// settings a serial device really took, what it did about the direction).
void traceOpen(const link& l, const connection& line);
void setLinkReadTimeout(link& l, std::chrono::nanoseconds timeout);
// Drops stale input. The error is one that ends the attempt: a connection
// found reset or closed; a serial line's flush never fails it.
error flushLinkInput(link& l);
// All of `bytes` before `end`, or the count taken and the error.
os::ioResult writeLink(link& l, std::span<const uint8_t> bytes, os::deadline end);
// Around each frame written: the transceiver turned to send before it, and
// back to receive once the frame has left, by `end` at most. A link whose
// direction is not the tool's to switch does nothing. The turn to send is
// traced here, its time added to `writeEnd`.
error beginLinkSend(link& l, tracer* trace, os::deadline& writeEnd);
// What the turn back did, for the caller to trace after the frame's line.
links::rtsSwitch endLinkSend(link& l, os::deadline end);
// What arrives within the read timeout: possibly nothing, never more than
// the buffer holds.
os::ioResult readLink(link& l, std::span<uint8_t> buffer);
error closeLink(link& l);

}  // namespace vandrik::modbus
