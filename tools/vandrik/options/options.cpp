/*
 * Turns command words into a checked connection or relay write request. Registering flags gives
 * the flag set pointers to a record's fields, parsing fills the record through them, and only then
 * do the checks read it. The write checks run the connection checks as one of their steps, and the
 * first failure becomes the result.
 */
#include "options.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vandrik::options {

error checkConnection(const modbus::connection& line) {
  const auto& [port, baud, address, timeout] = line;
  if (port.empty()) return newError("-port is required");
  if (address < minAddress || address > maxAddress) {
    return newError("-address must be between 1 and 255");
  }
  if (baud < minBaud || baud > maxBaud) return newError("-baud must be between 1200 and 115200");
  // A record whose timeout still has its initial zero is refused here; exactly 10s passes.
  if (timeout <= duration{0} || timeout > maxTimeout) {
    return newError("-timeout must be greater than zero and at most 10s");
  }
  return {};
}

void addCommonFlags(flagSet& set, modbus::connection& into, int64_t defaultBaud) {
  addText(set, &into.port, "port", "/dev/ttyUSB0", "serial device");
  addSigned(set, &into.baud, "baud", defaultBaud,
            "baud rate (usually 9600 for S/X models, otherwise 38400)");
  addUnsigned(set, &into.address, "address", 1,
              "Modbus device address (1-255; Diustou defaults to 255)");
  addDuration(set, &into.timeout, "timeout", std::chrono::seconds(1), "response timeout");
}

result<modbus::connection> parseCommon(std::string_view name, const std::vector<std::string>& words,
                                       int64_t defaultBaud) {
  result<modbus::connection> out;
  flagSet set{std::string(name), {}, {}};
  addCommonFlags(set, out.value, defaultBaud);
  out.err = parse(set, words);
  // Each later step runs only while no error is set, so the earliest failure is the one reported.
  if (!out.err) out.err = unexpectedArguments(set);
  if (!out.err) out.err = checkConnection(out.value);
  return out;
}

error unexpectedArguments(const flagSet& set) {
  if (set.args.empty()) return {};
  return errorf("unexpected arguments: [{}]", fmt::join(set.args, " "));
}

error validateWrite(const flagSet& set, const modbus::connection& line, uint64_t relay, bool confirm) {
  if (error err = unexpectedArguments(set)) return err;
  if (error err = checkConnection(line)) return err;
  // The default of 0 lies outside the range on purpose to this check: leaving out -relay ends here
  // instead of picking a relay.
  if (relay < 1 || relay > 4) return newError("-relay must be between 1 and 4");
  if (!confirm) return newError("-confirm is required because this operates a physical relay");
  return {};
}

void addWriteFlags(flagSet& set, writeRequest& into, std::string onHelp) {
  addCommonFlags(set, into.line, 9600);
  addUnsigned(set, &into.relay, "relay", 0, "relay channel (1-4)");
  // Leaving out -on requests the off state, so "-relay 2 -confirm" switches relay 2 off.
  addBool(set, &into.on, "on", false, std::move(onHelp));
}

void addConfirmFlag(flagSet& set, writeRequest& into) {
  addBool(set, &into.confirm, "confirm", false, "confirm physical relay operation");
}

// `request` must be the record that the set's flags are bound to: parse changes it through those
// pointers, although it is const here, and the validation then reads the new values.
error parseWrite(flagSet& set, const std::vector<std::string>& words, const writeRequest& request) {
  if (error err = parse(set, words)) return err;
  return validateWrite(set, request.line, request.relay, request.confirm);
}

}  // namespace vandrik::options
