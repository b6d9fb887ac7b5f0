// Network addresses as a command line writes them: the -port of a module
// behind a network, "tcp://HOST[:PORT]" (Modbus TCP) or
// "rtu+tcp://HOST:PORT" (the RTU frames carried over TCP, as a serial
// server in transparent mode does).
//
// Pure text work, no lookups and no I/O: HOST is a dotted IPv4 address, an
// IPv6 address in brackets or a name, checked for its form only; whether a
// name resolves is the run's business, once it starts. A host of numbers
// alone is never a name: "127.1" or "0x7f.1" is refused as an IPv4
// address, where the resolver would have read it as one. Every other -port
// value names a device path and is not parsed here.
//
//   net::endpoint e;
//   if (net::isNetworkPort(port)) { auto p = net::parseEndpoint(port); ... }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vandrik/error.h"
#include "vandrik/modbus/framing.h"

namespace vandrik::net {

// What the bytes on the connection look like: the scheme names the
// framing (rtu+tcp:// the RTU frames of a serial line, CRC and all; tcp://
// Modbus TCP, a 7-byte header and no CRC).
using framing = modbus::framing;

// Modbus TCP's registered port, where tcp:// leaves it out.
inline constexpr uint16_t modbusTCPPort = 502;

struct endpoint {
  framing kind = framing::rtu;
  std::string host;  // an IPv6 address without its brackets
  uint16_t port = 0;

  bool operator==(const endpoint&) const = default;
};

// True when the word has a scheme ("WORD://..."): a network port, or a
// malformed one for parseEndpoint to refuse, never a device path.
bool isNetworkPort(std::string_view port);

// The endpoint, or why the text is not one: "no host", "unknown scheme
// \"udp\" (want tcp or rtu+tcp)", "rtu+tcp:// needs a port", "port must
// be between 1 and 65535", ... (the caller names the flag).
result<endpoint> parseEndpoint(std::string_view port);

// HOST:PORT, an IPv6 host in brackets: "127.0.0.1:502", "[::1]:502".
std::string hostPort(std::string_view host, uint16_t port);

}  // namespace vandrik::net
