// probe: find the baud rate and address a module answers at.
#include "probe.h"

#include "commands.h"
#include "states.h"
#include "vandrik/modbus/transaction.h"
#include "vandrik/options/options.h"
#include "vandrik/print.h"

namespace vandrik::relay {

// Clears the module's parser, sends the address query, then reads and checks a reply of fixed
// length. A failure at any step ends the attempt with that step's error; trying again, at another
// rate, is left to the caller.
result<uint8_t> readDiustouAddress(const std::string& port, int64_t baud,
                                   options::duration timeout) {
  // The port closes when this function returns, on every path.
  result<modbus::serialPort> opened = modbus::openAttempt(port, baud);
  if (opened.err) return {0, opened.err};
  modbus::serialPort& line = opened.value;

  // The clear sequence and the query share this one bound, so time spent on the first is taken
  // from the second.
  const os::deadline writeEnd = os::deadlineAfter(timeout);
  if (error err = modbus::clearParser(line, writeEnd)) return {0, err};
  const modbus::frame query = modbus::requestReadDiustouAddress();
  if (error err = modbus::writeFrame(line, query, writeEnd, "write Diustou address query")) {
    return {0, err};
  }
  // The reply's time starts only after the query is written. With a timeout of 500 ms, the writes
  // may use up to 500 ms and the reply still gets 500 ms of its own.
  const os::deadline end = os::deadlineAfter(timeout);

  uint8_t reply[7];
  if (error err = modbus::readUntil(line, reply, end)) return {0, err};
  return checkDiustouAddressReply(reply);
}

result<uint8_t> checkDiustouAddressReply(std::span<const uint8_t, 7> reply) {
  if (!modbus::validCRC(reply)) return {0, errorf("invalid response CRC: {}", modbus::hex(reply))};
  // By the Modbus layout, byte 2 counts the data bytes and the register's high byte comes first.
  // The high byte must be 0 so that the low byte alone holds the address: data 00 07 yields 7,
  // while 00 00 is refused because 0 is no module's own address.
  const bool expected = reply[0] == 0x00 && reply[1] == modbus::functionReadHoldingRegisters &&
                        reply[2] == 0x02 && reply[3] == 0x00 && reply[4] != 0;
  if (!expected) return {0, errorf("unexpected Diustou address response: {}", modbus::hex(reply))};
  return {reply[4], {}};
}

namespace {

// One error for every refusal: probe is a discovery tool, and its flags
// are few enough that the user sees at once which one is off.
error checkProbe(const options::flagSet& set, const probeSettings& p) {
  // A stray word, an empty port, address 0 or a zero timeout all end in the same message.
  const bool valid = set.args.empty() && !p.port.empty() && p.address >= options::minAddress &&
                     p.address <= options::maxAddress && p.timeout > options::duration{0};
  return valid ? error{} : newError("invalid probe arguments");
}

options::options at(const probeSettings& p, int64_t baud, uint64_t address) {
  return options::options{p.port, baud, address, p.timeout};
}

}  // namespace

// Registers its own three flags instead of the common ones, because the rate comes from the table
// and not from the user. The flags write straight into the returned value.
result<probeSettings> parseProbe(const words& args) {
  result<probeSettings> out;
  probeSettings& p = out.value;
  options::flagSet set{"probe", {}, {}};
  options::addText(set, &p.port, "port", "/dev/ttyUSB0", "serial device");
  options::addUnsigned(set, &p.address, "address", 1,
                       "Modbus device address (1-255; Diustou defaults to 255)");
  options::addDuration(set, &p.timeout, "timeout", std::chrono::milliseconds(500),
                       "timeout per baud rate");
  out.err = options::parse(set, args);
  if (!out.err) out.err = checkProbe(set, p);
  return out;
}

error runProbe(const words& args, std::FILE* report) {
  const result<probeSettings> parsed = parseProbe(args);
  if (parsed.err) return parsed.err;
  const probeSettings& p = parsed.value;

  for (const int64_t baud : probeRates) {
    // Each rate is first tried with an ordinary status read at the requested address. Any error
    // from it, not just silence, leads on to the address query.
    const result<relayStates> plain = readStates(at(p, baud, p.address));
    if (!plain.err) {
      printTo(report, "detected: port={} baud={} address={}\n", p.port, baud, p.address);
      printStates(report, plain.value);
      return {};
    }

    const result<uint8_t> discovered = readDiustouAddress(p.port, baud, p.timeout);
    if (discovered.err) {
      // Written now, so that a slow probe shows its progress.
      printTo(report, "baud={} no_response status_error={} discovery_error={}\n", baud,
              plain.err, discovered.err);
      continue;
    }
    const uint8_t address = discovered.value;
    // The discovered address replaces the requested one for this second read. With -address 1 and
    // a module reporting 255, the status is read at 255, and that is the address reported.
    const result<relayStates> confirmed = readStates(at(p, baud, address));
    if (confirmed.err) {
      // An accepted address reply ends the search even if the status read then fails; the
      // remaining rates are not tried.
      return errorf("Diustou address {} discovered at {} baud but status read failed: {}", address,
                    baud, wrap(confirmed.err));
    }
    printTo(report, "detected: vendor=diustou port={} baud={} address={}\n", p.port, baud, address);
    printStates(report, confirmed.value);
    return {};
  }
  // Reached only after both the status read and the address query have failed at every rate in the
  // table.
  return newError("module did not answer at any supported probe baud rate");
}

}  // namespace vandrik::relay
