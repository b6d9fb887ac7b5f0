#include "settings.h"

#include <algorithm>

#include "vandrik/options/help.h"
#include "vandrik/options/lineflags.h"
#include "vandrik/options/ranges.h"
#include "vandrik/quote.h"

namespace vandrik::gateway {

namespace {

constexpr duration maxGap = std::chrono::seconds(1);
constexpr uint64_t maxClientsLimit = 1024;

bool given(const options::flagSet& set, std::string_view name) {
  return std::find(set.given.begin(), set.given.end(), name) != set.given.end();
}

}  // namespace

duration standardGap(int64_t baud) {
  if (baud > 19200) return std::chrono::microseconds(1750);
  // 3.5 characters of 11 bits (start, 8 data, parity or a second stop,
  // stop), rounded up to the nanosecond; in integers, so that no maths
  // library is linked for it.
  constexpr int64_t bitsNanoseconds = int64_t{35} * 11 * 100'000'000;  // 3.5 * 11 bits, in ns * baud
  return duration{(bitsNanoseconds + baud - 1) / baud};
}

error parseUnits(std::string_view list, std::array<bool, 256>& out) {
  out.fill(false);
  if (list.empty()) return newError("-units must not be empty: such as 1-3 or 1,5,10-20");
  for (const options::rangeItem& item : options::splitRanges(list)) {
    if (!item.ok() || item.first > 255 || item.last > 255) {
      return errorf("-units: {} is not a unit (0 to 255) or a range FIRST-LAST",
                    quote(std::string(item.text)));
    }
    if (item.last < item.first) {
      return errorf("-units: range {}-{} must be ascending", item.first, item.last);
    }
    for (uint64_t u = item.first; u <= item.last; ++u) out[u] = true;
  }
  return {};
}

void addFlags(options::flagSet& set, settings& into, rawFlags& raw) {
  // A flag given twice is refused, not the first silently replaced: under
  // the unit a -port in the settings file would take the instance's device.
  set.refuseRepeats = true;
  options::addText(set, &into.port, "port", "",
                   "the line: a serial `DEVICE` such as /dev/ttyUSB0, or rtu+tcp://HOST:PORT (a serial server)");
  options::addText(set, &raw.listen, "listen", "127.0.0.1:1502",
                   "where Modbus TCP clients connect: `HOST:PORT`, [IPV6]:PORT");
  options::addSigned(set, &into.baud, "baud", 9600, "baud rate of the serial line");
  options::addText(set, &raw.rs485, "rs485", "off",
                   "the `MODE` that turns the RS-485 transceiver: off (the adapter), kernel (the driver's "
                   "RS-485 mode, left on), rts (RTS on while sending) or rts-inverted");
  options::addBool(set, &into.echo, "echo", false,
                   "the line hands back what is sent: read and compare the echo");
  options::addDuration(set, &into.timeout, "timeout", std::chrono::seconds(1),
                       "response timeout of a unit, and the time a request has to arrive whole");
  options::addDuration(set, &into.gap, "gap", duration{0},
                       "silence between a response and the next request (default: 3.5 "
                       "characters, 1.75ms above 19200 baud)");
  options::addUnsigned(set, &into.maxClients, "max-clients", 16, "clients served at once");
  options::addDuration(set, &into.idleTimeout, "idle-timeout", std::chrono::seconds(60),
                       "close a client silent this long (0s: never)");
  options::addBool(set, &into.readOnly, "read-only", false,
                   "pass only the reads: functions 1-4, 7, 11, 12, 17, 20 and 24, 8 with "
                   "sub-function 0x0000, 0x0002 or 0x000B-0x0012, 43 with MEI type 0x0E; answer "
                   "any other request with exception 0x01, sending nothing");
  options::addText(set, &raw.units, "units", "",
                   "the units clients may reach, a `LIST` such as 1-3 or 1,5,10-20 (default: all)");
  options::addBool(set, &into.trace, "trace", false, "trace the line on standard error");
}

result<settings> parseSettings(const std::vector<std::string>& words, std::string* listing) {
  settings s;
  rawFlags raw;
  options::flagSet set;
  addFlags(set, s, raw);
  if (error err = options::parse(set, words)) {
    if (is(err, options::helpRequested()) && listing != nullptr) *listing = options::helpText(set);
    return {{}, err};
  }
  if (error err = options::unexpectedArguments(set)) return {{}, err};
  if (s.port.empty()) return {{}, newError("-port is required")};
  if (net::isNetworkPort(s.port)) {
    result<net::endpoint> where = net::parseEndpoint(s.port);
    if (where.err) return {{}, errorf("-port {}: {}", printablePath(s.port), wrap(where.err))};
    if (where.value.kind != modbus::framing::rtu) {
      return {{}, newError("-port must be a serial device or rtu+tcp://HOST:PORT: the line "
                           "behind the gateway carries RTU frames")};
    }
    s.network = where.value;
  }
  if (error err = net::parseListenAddress(raw.listen, s.listen)) {
    return {{}, errorf("-listen {}: {}", quote(raw.listen), wrap(err))};
  }
  if (error err = options::checkBaud(s.baud)) return {{}, err};
  if (error err = options::checkTimeout(s.timeout)) return {{}, err};
  if (!given(set, "gap")) {
    s.gap = standardGap(s.network ? networkGapBaud : s.baud);
  } else if (s.gap < duration{0} || s.gap > maxGap) {
    return {{}, newError("-gap must be between 0s and 1s")};
  }
  if (s.maxClients < 1 || s.maxClients > maxClientsLimit) {
    return {{}, newError("-max-clients must be between 1 and 1024")};
  }
  if (s.idleTimeout < duration{0}) return {{}, newError("-idle-timeout must not be negative")};
  if (given(set, "units")) {
    if (error err = parseUnits(raw.units, s.units)) return {{}, err};
    s.unitsText = raw.units;
  } else {
    s.units.fill(true);
  }
  if (!serial::parseRS485Mode(raw.rs485, s.rs485)) {
    return {{}, options::unknownRS485Mode()};
  }
  if (s.network) {
    if (given(set, "baud")) {
      return {{}, options::baudOnNetworkPort()};
    }
    if (given(set, "rs485")) {
      return {{}, options::rs485OnNetworkPort()};
    }
  }
  return {s, {}};
}

}  // namespace vandrik::gateway
