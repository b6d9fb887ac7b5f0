// The network link: a TCP connection to a module behind a serial server or
// a Modbus TCP gateway, with the operations one attempt uses on it.
//
// Principles. A name is resolved once per run (`resolvePeer`), before the
// first attempt: every attempt then connects to the same addresses, and a
// name that does not resolve is one error before anything is sent. Each
// attempt holds its own connection from connect to close, as it holds the
// serial device: a device that takes one client at a time is free for
// others between attempts. The connect is bounded by the attempt's time,
// and tries the addresses in the order the resolver gave them, as the
// field's clients do (Happy Eyeballs, RFC 8305): the next one starts when
// the one before has failed or has not connected within 250 ms, and the
// first to connect wins, so that an address that drops packets (an IPv6
// route a firewall swallows) does not hold the attempt until its end. The
// resolver's order is kept as it is, families not interleaved: it already
// sorts by RFC 6724 and /etc/gai.conf, which is where to change it. Writes
// never raise SIGPIPE (MSG_NOSIGNAL), never wait past their deadline;
// reads wait at most the read timeout each, and a peer that closes is
// "connection closed by the peer".
//
// What the caller must do: hold the `tcpLink` for one attempt and let it
// go (or closePort) on every path. The operations have the serial port's
// names and shapes (links/serial/serial.h), so the link (links/link.h)
// hands them over without asking which kind it holds.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vandrik/error.h"
#include "vandrik/net/address.h"
#include "vandrik/os/clock.h"
#include "vandrik/os/io.h"
#include "vandrik/links/turn.h"

namespace vandrik::net {

// One address to connect to, as the resolver gave it: a sockaddr_in or
// sockaddr_in6, by value, so that a connection record compares and copies
// as plain data.
struct socketAddress {
  std::array<uint8_t, 28> bytes{};  // room for a sockaddr_in6
  uint32_t length = 0;

  bool operator==(const socketAddress&) const = default;
};

// "127.0.0.1:502", "[::1]:502".
std::string addressText(const socketAddress& address);

// A network -port: where it points, and the addresses the run resolved.
struct peer {
  endpoint where;
  std::vector<socketAddress> addresses;  // empty until resolvePeer

  bool operator==(const peer&) const = default;
};

// The addresses of the endpoint's host and port, in the resolver's order.
// A numeric host takes no lookup at all. A name that does not resolve:
// "resolve HOST: <the resolver's text>".
result<std::vector<socketAddress>> resolvePeer(const endpoint& where);

struct tcpLink {
  int fd = -1;
  std::chrono::nanoseconds readTimeout{0};
  socketAddress remote;     // the address connected to
  uint16_t localPort = 0;   // this end's port, for the trace

  tcpLink() = default;
  tcpLink(const tcpLink&) = delete;
  tcpLink& operator=(const tcpLink&) = delete;
  tcpLink(tcpLink&& other) noexcept;
  tcpLink& operator=(tcpLink&& other) noexcept;
  ~tcpLink();
};

// What one failed connect met: the address and the system's text.
struct connectFailure {
  socketAddress address;
  error err;
};

// Connects to the address that first takes the connection by `end`,
// starting each in the resolver's order, the next one when the one before
// fails or 250 ms after it started; the others are closed. Otherwise
// "ADDRESS: <text>" of the last one to fail ("connection refused", "timed
// out"; of several still in progress at `end`, the last to start).
// `failed` gets each address that failed, in the order they failed, for
// the trace; an address still connecting when another wins did not fail,
// and one not yet started when `end` came was not tried.
result<tcpLink> connectPeer(const peer& p, os::deadline end, std::vector<connectFailure>* failed);

void setPortReadTimeout(tcpLink& link, std::chrono::nanoseconds timeout);
// Drops what arrived unasked. A new connection has nothing; this is for
// the second flush of the clear retry. A connection found reset or closed
// is the system's error or "connection closed by the peer".
error flushPortInput(tcpLink& link);
os::ioResult writePort(tcpLink& link, std::span<const uint8_t> bytes, os::deadline end);
os::ioResult readPort(tcpLink& link, std::span<uint8_t> buffer);
// The far side's server turns its own transceiver: nothing to switch here.
links::rtsSwitch beginSend(tcpLink& link);
links::rtsSwitch endSend(tcpLink& link, os::deadline end);
error closePort(tcpLink& link);

// A server that takes one client at a time turns others away at the
// connect, or takes the connection and resets it before saying anything.
// These are those errors (the system's texts), told apart for a run that
// waits for the line (-wait): connectPeer's "connection refused" and
// "connection reset by peer", and a flush's or read's reset.
error connectionRefused();
error connectionReset();

}  // namespace vandrik::net
