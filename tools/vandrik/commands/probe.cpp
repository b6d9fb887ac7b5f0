// probe: find the baud rate and address a module answers at. At each rate
// of the table, a status read at the given address; failing that, the
// Diustou address query and a status read at the address it reports. On a
// network port the server's own setting decides the rate: one round, with
// no rate scan, and reports without a baud.
#include <optional>
#include <string>

#include "commands.h"
#include "flagsets.h"
#include "vandrik/exchange/transaction.h"
#include "vandrik/links/link.h"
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
  const modbus::lineSettings& l = p.line;
  const bool valid = set.args.empty() && !l.port.empty() && l.address >= minAddress &&
                     l.address <= maxAddress && l.timeout > options::duration{0};
  return valid ? error{} : newError("invalid probe arguments");
}

// What one step of the scan came to: a module found and reported, or the
// failure that ends the probe; neither: no answer, go on.
struct stepOutcome {
  bool detected = false;
  error err;
};

// One step at `baud`, or at the server's rate (none: a network port): a
// status read at the given address; failing that, the Diustou address
// query and a status read at the address it reports. "detected: ..." and
// the states on success; the step's "no_response ..." line, written now so
// that a slow probe shows its progress, when neither answers.
stepOutcome probeStep(const probeSettings& p, std::optional<int64_t> baud, runContext& run) {
  modbus::lineSettings line = p.line;
  line.baud = baud.value_or(0);
  if (baud) modbus::emit(run.session.trace, modbus::rateEvent{*baud});
  const result<relay::relayStates> plain = relay::readStates(line, run.session);
  // A line that cannot be wired as asked fails alike at every rate.
  if (modbus::unusableLink(plain.err)) return {false, plain.err};
  if (!plain.err) {
    report::emit(run.report, report::detected{p.line.port, baud, line.address, false});
    report::emit(run.report, report::detectedStates{plain.value});
    return {true, {}};
  }

  const result<uint8_t> discovered = modbus::readDiustouAddress(line, run.session);
  if (discovered.err) {
    report::emit(run.report, report::noResponse{baud, plain.err, discovered.err});
    return {false, {}};
  }
  line.address = discovered.value;
  const result<relay::relayStates> confirmed = relay::readStates(line, run.session);
  if (confirmed.err) {
    const std::string at = baud ? fmt::format(" at {} baud", *baud) : "";
    return {false, errorf("Diustou address {} discovered{} but status read failed: {}",
                          discovered.value, at, wrap(confirmed.err))};
  }
  report::emit(run.report, report::detected{p.line.port, baud, line.address, true});
  report::emit(run.report, report::detectedStates{confirmed.value});
  return {true, {}};
}

}  // namespace

result<probeSettings> parseProbe(const words& args) {
  result<probeSettings> out;
  modbus::lineSettings& l = out.value.line;
  options::flagSet set{};
  options::addText(set, &l.port, "port", "/dev/ttyUSB0", "serial device");
  options::addUnsigned(set, &l.address, "address", 1,
                       "Modbus device address (1-255; Diustou defaults to 255)");
  options::addDuration(set, &l.timeout, "timeout", std::chrono::milliseconds(500),
                       "timeout per baud rate");
  addWaitFlag(set, l);
  wiringFlags wiring;
  addWiringFlags(set, wiring);
  addTraceFlag(set, out.value.trace);
  addJsonFlag(set, out.value.json);
  out.err = options::parse(set, args);
  if (!out.err) out.err = checkProbe(set, out.value);
  if (!out.err) out.err = checkWait(l);
  if (!out.err) {
    const result<modbus::lineWiring> w = checkWiring(wiring);
    l.wiring = w.value;
    out.err = w.err;
  }
  if (!out.err) out.err = checkNetworkFlags(set, l);
  return out;
}

error executeProbe(const probeSettings& p, runContext& run) {
  if (p.line.network) {
    const stepOutcome round = probeStep(p, std::nullopt, run);
    if (round.detected || round.err) return round.err;
    return withKind(errorf("module did not answer at {}", printablePath(p.line.port)),
                    errorKind::notFound);
  }
  for (const int64_t baud : probeRates) {
    const stepOutcome step = probeStep(p, baud, run);
    if (step.detected || step.err) return step.err;
  }
  return withKind(newError("module did not answer at any supported probe baud rate"),
                  errorKind::notFound);
}

}  // namespace vandrik::commands
