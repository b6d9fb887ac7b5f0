// The link an attempt talks over: bytes in and out, nothing of Modbus.
//
// Each kind of link lives in a folder of its own beside this file (serial/:
// the serial device; tcp/: a TCP connection) and is one alternative of
// `link`. The calls here hand each operation to the kind at hand, which has
// a function of the same name and shape for it, so the transaction never
// asks which kind it holds: a new kind is a new folder, one more
// alternative and its open. What the kinds share (turn.h) sits here, so
// that no kind includes another. How the bytes are framed is the framing's
// (vandrik/modbus/framing.h), and what is traced of a link is its
// caller's (the tool's exchange, the gateway's line): these calls take
// plain parameters and trace nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vandrik/error.h"
#include "vandrik/os/clock.h"
#include "vandrik/os/io.h"
#include "vandrik/links/tcp/tcp.h"
#include "vandrik/links/serial/serial.h"

namespace vandrik::modbus {

using link = std::variant<serial::serialPort, net::tcpLink>;

// The serial device at its rate, its transceiver's direction switched as
// -rs485 says. The error is the device's own, unwrapped.
result<link> openSerialLink(const std::string& device, int64_t baud, serial::rs485Mode rs485);
// A connection to the network peer by `end`; `failed` (when given) gets
// each address that refused, for the trace. The error is the last
// address's, unwrapped.
result<link> connectLink(const net::peer& peer, os::deadline end,
                         std::vector<net::connectFailure>* failed);
// True for an open's error that every attempt on this link would meet
// again (it cannot switch the transceiver as asked): not worth a retry.
bool unusableLink(const error& err);
// How a failed write names the link: "serial write", "network write".
std::string_view writeName(const link& l);
void setLinkReadTimeout(link& l, std::chrono::nanoseconds timeout);
// Drops stale input. The error is one that ends the attempt: a connection
// found reset or closed; a serial line's flush never fails it.
error flushLinkInput(link& l);
// All of `bytes` before `end`, or the count taken and the error.
os::ioResult writeLink(link& l, std::span<const uint8_t> bytes, os::deadline end);
// Around each frame written: the transceiver turned to send before it, and
// back to receive once the frame has left, by `end` at most. A link whose
// direction is not the tool's to switch does nothing and reports no switch.
links::rtsSwitch beginLinkSend(link& l);
links::rtsSwitch endLinkSend(link& l, os::deadline end);
// What arrives within the read timeout: possibly nothing, never more than
// the buffer holds.
os::ioResult readLink(link& l, std::span<uint8_t> buffer);
error closeLink(link& l);

}  // namespace vandrik::modbus
