/*
 * Binds command-line flags to fields of plain records, then turns the parsed values into a line
 * description or the first error. Control runs one way: register, parse, reject stray words, check
 * the connection, then apply wiring and network rules. That last step asks the flag set which
 * flags were typed, so the set must still exist after parsing. asksForJson stands apart and reads
 * the raw words itself.
 */
#include "flagsets.h"

#include <algorithm>

#include "vandrik/net/address.h"
#include "vandrik/quote.h"
#include "vandrik/relay/states.h"

namespace vandrik::commands {

namespace {

// The endpoint of a -port with a scheme, or "-port WORD: why".
result<net::endpoint> networkPort(const std::string& port) {
  result<net::endpoint> where = net::parseEndpoint(port);
  if (where.err) where.err = errorf("-port {}: {}", printablePath(port), wrap(where.err));
  return where;
}

}  // namespace

error checkConnection(const modbus::lineSettings& line) {
  if (line.port.empty()) return newError("-port is required");
  if (net::isNetworkPort(line.port)) {
    // Only the form is tested here and the endpoint is dropped; checkNetworkFlags parses the port
    // again and stores the result.
    if (error err = networkPort(line.port).err) return err;
  }
  if (line.address < minAddress || line.address > maxAddress) {
    return newError("-address must be between 1 and 255");
  }
  // Runs for network ports too, so an out-of-range rate is reported here before checkNetworkFlags
  // refuses -baud itself.
  if (error err = options::checkBaud(line.baud)) return err;
  if (error err = options::checkTimeout(line.timeout)) return err;
  return checkWait(line);
}

error checkWait(const modbus::lineSettings& line) {
  if (line.wait < options::duration{0} || line.wait > maxWait) {
    return newError("-wait must be between 0s and 10m");
  }
  return {};
}

void addWaitFlag(options::flagSet& set, modbus::lineSettings& into) {
  options::addDuration(set, &into.wait, "wait", std::chrono::seconds(0),
                       "how long each attempt waits for a line another program holds "
                       "(the hold lasts one attempt)");
}

void addCommonFlags(options::flagSet& set, modbus::lineSettings& into) {
  options::addText(set, &into.port, "port", "/dev/ttyUSB0", "serial device");
  options::addSigned(set, &into.baud, "baud", 9600,
                     "baud rate (usually 9600 for S/X models, otherwise 38400)");
  options::addUnsigned(set, &into.address, "address", 1,
                       "Modbus device address (1-255; Diustou defaults to 255)");
  options::addDuration(set, &into.timeout, "timeout", std::chrono::seconds(1), "response timeout");
  addWaitFlag(set, into);
}

void addWiringFlags(options::flagSet& set, wiringFlags& into) {
  options::addText(set, &into.rs485, "rs485", "off",
                   "who turns the RS-485 transceiver: off (the adapter), kernel (the driver's "
                   "RS-485 mode, left on), rts (RTS on while sending) or rts-inverted");
  options::addBool(set, &into.echo, "echo", false,
                   "the line hands back what is sent: read and compare the echo");
}

result<modbus::lineWiring> checkWiring(const wiringFlags& given) {
  modbus::lineWiring out;
  if (!serial::parseRS485Mode(given.rs485, out.rs485)) {
    return {{}, options::unknownRS485Mode()};
  }
  out.echo = given.echo;
  return {out, {}};
}

void addTraceFlag(options::flagSet& set, bool& into) {
  options::addBool(set, &into, "trace", false, "trace the line on standard error");
}

void addJsonFlag(options::flagSet& set, bool& into) {
  options::addBool(set, &into, "json", false, "write the report as JSON Lines on standard output");
}

bool asksForJson(const std::vector<std::string>& words) {
  bool json = false;
  for (const std::string& w : words) {
    std::string_view word = w;
    // The two-dash test comes first because "--json" also starts with one dash; the other way
    // round, "-json" would be left and match nothing.
    if (word.starts_with("--")) {
      word.remove_prefix(2);
    } else if (word.starts_with("-")) {
      word.remove_prefix(1);
    } else {
      continue;
    }
    if (word == "json") {
      json = true;
    } else if (word.starts_with("json=")) {
      const options::parsed<bool> value = options::parseBool(word.substr(5));
      // A value that parseBool refuses leaves the earlier answer standing, so -json followed by
      // such a -json= still gives true.
      if (value.ok()) json = value.value;
    }
  }
  return json;
}

namespace {

// Tells a typed flag from a default: "-baud 9600" and no -baud both leave 9600 in the line, but
// only the first is refused on a network port.
bool given(const options::flagSet& set, std::string_view name) {
  return std::find(set.given.begin(), set.given.end(), name) != set.given.end();
}

}  // namespace

error checkNetworkFlags(const options::flagSet& set, modbus::lineSettings& line) {
  if (!net::isNetworkPort(line.port)) return {};
  const result<net::endpoint> where = networkPort(line.port);
  if (where.err) return where.err;
  if (given(set, "baud")) {
    return options::baudOnNetworkPort();
  }
  if (given(set, "rs485")) {
    return options::rs485OnNetworkPort();
  }
  if (line.wiring.echo && !modbus::mayEcho(where.value.kind)) {
    return newError("-echo does not apply to tcp://: Modbus TCP carries no echo (rtu+tcp:// may)");
  }
  // Set after the last check, so a refused combination leaves the line's endpoint as it was.
  line.network = where.value;
  return {};
}

error wireInto(const options::flagSet& set, const wiringFlags& given, modbus::lineSettings& line) {
  const result<modbus::lineWiring> wiring = checkWiring(given);
  if (wiring.err) return wiring.err;
  // Must come before checkNetworkFlags, which reads the echo setting from the line and would
  // otherwise judge its old value.
  line.wiring = wiring.value;
  return checkNetworkFlags(set, line);
}

// The flags are bound to fields of the result itself, so parsing fills it in place. Each later
// step runs only while the error is clear, which keeps the first one.
result<connectionSettings> parseCommon(const std::vector<std::string>& words) {
  result<connectionSettings> out;
  options::flagSet set{};
  wiringFlags wiring;
  addCommonFlags(set, out.value.line);
  addWiringFlags(set, wiring);
  addTraceFlag(set, out.value.trace);
  addJsonFlag(set, out.value.json);
  out.err = options::parse(set, words);
  if (!out.err) out.err = options::unexpectedArguments(set);
  if (!out.err) out.err = checkConnection(out.value.line);
  if (!out.err) out.err = wireInto(set, wiring, out.value.line);
  return out;
}

error checkWrite(const options::flagSet& set, const modbus::lineSettings& line, uint64_t relay,
                 bool confirm) {
  if (error err = options::unexpectedArguments(set)) return err;
  if (error err = checkConnection(line)) return err;
  // The flag's default of 0 fails this range, so leaving out -relay is reported here. The
  // parameter does not hide the namespace, because lookup before :: ignores variables.
  if (relay < 1 || relay > relay::relayCount) {
    return errorf("-relay must be between 1 and {}", relay::relayCount);
  }
  if (!confirm) return newError("-confirm is required because this operates a physical relay");
  return {};
}

void addWriteFlags(options::flagSet& set, writeRequest& into, std::string onHelp) {
  addCommonFlags(set, into.line);
  options::addUnsigned(set, &into.relay, "relay", 0,
                       fmt::format("relay channel (1-{})", relay::relayCount));
  options::addBool(set, &into.on, "on", false, std::move(onHelp));
}

void addConfirmFlag(options::flagSet& set, writeRequest& into) {
  options::addBool(set, &into.confirm, "confirm", false, "confirm physical relay operation");
}

// The request is const here, yet options::parse fills it through the set's pointers, so it must be
// the very record that was registered. Wiring flags are not checked here; a caller that registers
// them runs wireInto or checkWiring afterwards.
error parseWrite(options::flagSet& set, const std::vector<std::string>& words,
                 const writeRequest& request) {
  if (error err = options::parse(set, words)) return err;
  return checkWrite(set, request.line, request.relay, request.confirm);
}

}  // namespace vandrik::commands
