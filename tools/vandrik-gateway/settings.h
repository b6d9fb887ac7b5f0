// The gateway's settings, as its command line gives them: where to listen,
// the line behind it and how to keep it, and the limits on clients.
//
// The flags are the tool's language (vandrik/options/flags.h), with the
// tool's checks and texts where the flag is the tool's too (-port, -baud,
// -timeout, -rs485, -echo), and all of them are checked before anything
// is opened. -h or -help asks for the listing (helpText).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vandrik/error.h"
#include "vandrik/links/serial/rs485.h"
#include "vandrik/net/address.h"
#include "vandrik/net/listen.h"
#include "vandrik/options/flags.h"

namespace vandrik::gateway {

using duration = std::chrono::nanoseconds;

struct settings {
  net::listenAddress listen;
  std::string port;                        // the device, or rtu+tcp://HOST:PORT as given
  std::optional<net::endpoint> network{};  // rtu+tcp://, parsed
  int64_t baud = 9600;
  serial::rs485Mode rs485 = serial::rs485Mode::off;
  bool echo = false;
  duration timeout{std::chrono::seconds(1)};
  duration gap{0};
  uint64_t maxClients = 16;
  duration idleTimeout{std::chrono::seconds(60)};  // zero: never
  bool readOnly = false;
  std::array<bool, 256> units{};  // reachable units
  std::string unitsText;          // -units as given; empty: all
  bool trace = false;
};

// The silence of 3.5 characters the Modbus serial line asks between
// frames: 11-bit characters at the rate, fixed at 1.75 ms above 19200
// baud. Over rtu+tcp:// the server's rate is unknown: 9600's, the slowest
// in common use, so that no line behind is given less.
duration standardGap(int64_t baud);
inline constexpr int64_t networkGapBaud = 9600;

// The settings, or the first failure ("-baud must be between 1200 and
// 115200", ...); options::helpRequested() for -h and -help, with `listing`
// filled in.
result<settings> parseSettings(const std::vector<std::string>& words, std::string* listing);

// The flag set the gateway parses, its fields bound to `into` and `raw`;
// for the listing and the completion test.
struct rawFlags {
  std::string listen;
  std::string rs485;
  std::string units;
};
void addFlags(options::flagSet& set, settings& into, rawFlags& raw);

// "1,5,10-20" as the reachable units (0 to 255), or why not.
error parseUnits(std::string_view list, std::array<bool, 256>& out);

}  // namespace vandrik::gateway
