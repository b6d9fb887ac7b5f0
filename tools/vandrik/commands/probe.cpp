// probe: find the baud rate and address a module answers at. At each rate
// of the table, a status read at the given address; failing that, the
// Diustou address query and a status read at the address it reports. On a
// network port the server's own setting decides the rate: one round, with
// no rate scan, and reports without a baud.
#include "commands.h"
#include "flagsets.h"
#include "vandrik/links/link.h"
#include "vandrik/exchange/transaction.h"
#include "vandrik/quote.h"
#include "vandrik/relay/states.h"
#include "vandrik/report/report.h"

namespace vandrik::commands {

namespace {

// The rates probe tries, in this order: the common defaults first.
constexpr int64_t probeRates[] = {9600, 38400, 19200, 115200, 57600, 4800};

// One error for every refusal: probe is a discovery tool, and its flags
// are few enough that the user sees at once which one is off.
error checkProbe(const options::flagSet& set, const probeSettings& p) {
  const bool valid = set.args.empty() && !p.port.empty() && p.address >= minAddress &&
                     p.address <= maxAddress && p.timeout > options::duration{0};
  return valid ? error{} : newError("invalid probe arguments");
}

modbus::connection at(const probeSettings& p, int64_t baud, uint64_t address,
                      modbus::tracer* trace, modbus::transactionIds& ids) {
  return modbus::connection{p.port, baud, address, p.timeout, trace, p.wiring, p.network, &ids};
}

// One round at the server's rate: "detected: port=PORT address=N", or the
// Diustou module's "detected: vendor=diustou port=PORT address=N".
error probeNetwork(const probeSettings& p, reportStream& report, modbus::tracer* traced,
                   modbus::transactionIds& ids) {
  const result<relay::relayStates> plain = relay::readStates(at(p, 0, p.address, traced, ids));
  if (!plain.err) {
    report::emit(report, report::detected{p.port, std::nullopt, p.address, false});
    report::emit(report, report::detectedStates{plain.value});
    return {};
  }
  const result<uint8_t> discovered = modbus::readDiustouAddress(at(p, 0, p.address, traced, ids));
  if (discovered.err) {
    report::emit(report, report::noResponse{std::nullopt, plain.err, discovered.err});
    return errorf("module did not answer at {}", printablePath(p.port));
  }
  const uint8_t address = discovered.value;
  const result<relay::relayStates> confirmed = relay::readStates(at(p, 0, address, traced, ids));
  if (confirmed.err) {
    return errorf("Diustou address {} discovered but status read failed: {}", address,
                  wrap(confirmed.err));
  }
  report::emit(report, report::detected{p.port, std::nullopt, address, true});
  report::emit(report, report::detectedStates{confirmed.value});
  return {};
}

}  // namespace

result<probeSettings> parseProbe(const words& args) {
  result<probeSettings> out;
  probeSettings& p = out.value;
  options::flagSet set{};
  options::addText(set, &p.port, "port", "/dev/ttyUSB0", "serial device");
  options::addUnsigned(set, &p.address, "address", 1,
                       "Modbus device address (1-255; Diustou defaults to 255)");
  options::addDuration(set, &p.timeout, "timeout", std::chrono::milliseconds(500),
                       "timeout per baud rate");
  wiringFlags wiring;
  addWiringFlags(set, wiring);
  addTraceFlag(set, p.trace);
  out.err = options::parse(set, args);
  if (!out.err) out.err = checkProbe(set, p);
  if (!out.err) {
    const result<modbus::lineWiring> w = checkWiring(wiring);
    p.wiring = w.value;
    out.err = w.err;
  }
  if (!out.err) {
    modbus::connection line{p.port, 0, p.address, p.timeout, nullptr, p.wiring};
    out.err = checkNetworkFlags(set, line);
    p.network = line.network;
  }
  return out;
}

error runProbe(const words& args, reportStream& report, modbus::tracer& trace) {
  const result<probeSettings> parsed = parseProbe(args);
  if (parsed.err) return parsed.err;
  probeSettings p = parsed.value;
  modbus::transactionIds ids;
  modbus::connection line{p.port, 0, p.address, p.timeout, nullptr, p.wiring, p.network};
  if (error err = prepareRun(line, p.trace, trace, ids)) return err;
  p.network = line.network;
  modbus::tracer* const traced = line.trace;
  if (p.network) return probeNetwork(p, report, traced, ids);

  for (const int64_t baud : probeRates) {
    modbus::emit(traced, modbus::rateEvent{baud});
    const result<relay::relayStates> plain = relay::readStates(at(p, baud, p.address, traced, ids));
    // A line that cannot be wired as asked fails alike at every rate.
    if (modbus::unusableLink(plain.err)) return plain.err;
    if (!plain.err) {
      report::emit(report, report::detected{p.port, baud, p.address, false});
      report::emit(report, report::detectedStates{plain.value});
      return {};
    }

    const result<uint8_t> discovered = modbus::readDiustouAddress(at(p, baud, p.address, traced, ids));
    if (discovered.err) {
      // Written now, so that a slow probe shows its progress.
      report::emit(report, report::noResponse{baud, plain.err, discovered.err});
      continue;
    }
    const uint8_t address = discovered.value;
    const result<relay::relayStates> confirmed = relay::readStates(at(p, baud, address, traced, ids));
    if (confirmed.err) {
      return errorf("Diustou address {} discovered at {} baud but status read failed: {}", address,
                    baud, wrap(confirmed.err));
    }
    report::emit(report, report::detected{p.port, baud, address, true});
    report::emit(report, report::detectedStates{confirmed.value});
    return {};
  }
  return newError("module did not answer at any supported probe baud rate");
}

}  // namespace vandrik::commands
