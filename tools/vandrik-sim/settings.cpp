#include "settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "parse.h"
#include "vandrik/modbus/frame.h"
#include "vandrik/options/flags.h"
#include "vandrik/options/help.h"
#include "vandrik/options/values.h"
#include "vandrik/quote.h"

namespace vandrik::sim {

namespace {

using options::flagKind;
using modbus::relayCount;

// The flags as the parser stores them; settings are made from these once
// every check has passed.
struct rawFlags {
  std::string link, listen, framing, transcript, address, clearReply, fault, stuckRelays,
      response;
  uint64_t baud = 0, coils = 0, diustouAddress = 0, exceptionCode = 0,
           fragmentSize = 0, trailingBytes = 0, driftRelay = 0, seed = 0, chaosClean = 0;
  bool diustou = false, wireTime = false, wrongRateReply = false, echo = false,
       responseCRC = false;
  duration fragmentDelay{}, delay{}, hangupDelay{}, chaosDelay{};
  // -address read: one number (checked against 1..255 with the other
  // ranges), or the addresses of a bus, ascending.
  uint64_t unit = 0;
  std::vector<uint8_t> units;
};

// What is checked about a flag after parsing, beyond what its kind allows.
struct flagLimits {
  std::vector<faultKind> owners{};  // a parameter of these faults: refused without one
  uint64_t min = 0;                  // unsigned flags: the inclusive range
  // With no max given, the full 64-bit range is allowed, as for -seed.
  uint64_t max = std::numeric_limits<uint64_t>::max();
};

// The registered flags; limits[i] belongs to set.flags[i]. The set points
// into a rawFlags: keep both in one scope, unmoved, until the checks are done.
struct flagTable {
  options::flagSet set{};
  std::vector<flagLimits> limits;
};

// T is deduced from the field alone: type_identity_t keeps the value out of deduction, so "", 9600
// or 20ms simply converts to the field's type.
template <typename T>
void add(flagTable& t, T* field, std::string name, std::type_identity_t<T> value,
         std::string help, flagLimits limits = {}) {
  if constexpr (std::is_same_v<T, std::string>) {
    options::addText(t.set, field, std::move(name), std::move(value), std::move(help));
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    options::addUnsigned(t.set, field, std::move(name), value, std::move(help));
  } else if constexpr (std::is_same_v<T, bool>) {
    options::addBool(t.set, field, std::move(name), value, std::move(help));
  } else {
    static_assert(std::is_same_v<T, duration>, "a kind the flag parser binds");
    options::addDuration(t.set, field, std::move(name), value, std::move(help));
  }
  // Exactly one entry per registered flag, in the same order. A flag put into the set without
  // passing through here would shift the limits of those after it.
  t.limits.push_back(limits);
}

std::string faultList() {
  std::string names;
  for (faultKind k : allFaults) {
    if (!names.empty()) names += ", ";
    names += faultName(k);
  }
  return names;
}

// Every flag of the simulator. A `word` in back quotes names the value in
// the -help text.
void registerFlags(flagTable& t, rawFlags& r) {
  using enum faultKind;
  using namespace std::chrono_literals;
  constexpr uint64_t byteMax = 255;
  add(t, &r.link, "link", "",
      "publish the device as the symlink `PATH` (this or -listen is required; an existing "
      "symlink is replaced, any other file is left alone)");
  add(t, &r.listen, "listen", "",
      "stand behind a network instead: listen on TCP at `HOST:PORT` (an IPv4 address, a "
      "name, or an IPv6 address in brackets; port 0 lets the kernel choose) and print "
      "\"listening HOST:PORT\" once ready");
  add(t, &r.framing, "framing", "rtu",
      "with -listen, the `KIND` of bytes a connection carries: rtu, the RTU frames with their "
      "CRC as a serial server passes them on, or mbap, Modbus TCP (a 7-byte header, no CRC)");
  add(t, &r.baud, "baud", 9600, "answer only while the line runs at `N` baud",
      {.min = 1, .max = std::numeric_limits<uint32_t>::max()});
  add(t, &r.address, "address", "1",
      "Modbus unit address `N`, 1 to 255; with -diustou, unless given, the address it reports. "
      "A comma-separated list of addresses and ranges (3,17,200 or 10-20) serves a bus of "
      "modules, one at each, each with coils of its own",
      {.min = 1, .max = byteMax});
  add(t, &r.coils, "coils", 0, "initial coil states, bit 0 = relay 1 (0x05 works)",
      {.max = byteMax});
  add(t, &r.diustou, "diustou", false, "also answer the Diustou address query");
  add(t, &r.diustouAddress, "diustou-address", 255, "address that query reports",
      {.max = byteMax});
  add(t, &r.transcript, "transcript", "", "record every frame received and sent in `FILE`");
  add(t, &r.wireTime, "wire-time", false, "send each byte in 10 bit times at the line speed");
  add(t, &r.wrongRateReply, "wrong-rate-reply", false,
      "at any other line speed, answer like a module with a lax parser and send what the reply "
      "becomes when read at that speed: garbage");
  add(t, &r.echo, "echo", false,
      "send every byte received straight back as it is read, before any reply, as a 2-wire "
      "RS-485 line does: at any line speed, answered or not. The collision fault inverts the "
      "last byte of a request's echo, and the module, which heard it garbled too, neither "
      "answers nor carries out that request");
  add(t, &r.clearReply, "clear-reply", "",
      "send these `HEX` bytes at once in answer to each parser-clear sequence");
  add(t, &r.fault, "fault", "",
      "misbehave by `RULES`, comma-separated: NAME acts on every request, NAME@FROM from "
      "request FROM on, NAME@FROM:COUNT on COUNT requests from FROM; NAME/UNIT (also "
      "NAME/UNIT@FROM:COUNT) acts only on the module at address UNIT; several may act on one "
      "request, in the order given. NAME is one of " + faultList() +
          "; the windows of refuse, drop and one-client count connections, not requests. "
          "Header faults need -framing mbap, network faults -listen");
  add(t, &r.exceptionCode, "exception-code", 2, "code of the exception fault's replies",
      {.owners = {exception}, .max = byteMax});
  add(t, &r.fragmentSize, "fragment-size", 1, "bytes per piece for the fragments fault",
      {.owners = {fragments}, .min = 1, .max = 4096});
  add(t, &r.fragmentDelay, "fragment-delay", 20ms, "pause between pieces", {.owners = {fragments}});
  add(t, &r.trailingBytes, "trailing-bytes", 3, "extra bytes the trailing fault sends",
      {.owners = {trailing}, .min = 1, .max = 4096});
  add(t, &r.stuckRelays, "stuck-relays", "1",
      "relays the stuck fault holds, a `LIST` such as 1,3: writes to them are echoed but "
      "change nothing",
      {.owners = {stuck}});
  add(t, &r.driftRelay, "drift-relay", 1,
      "relay 1..4 that the drift fault flips whenever another relay is written",
      {.owners = {drift}, .min = 1, .max = relayCount});
  add(t, &r.delay, "delay", 2s, "wait of the delay fault before each reply", {.owners = {delay}});
  add(t, &r.hangupDelay, "hangup-delay", 20ms,
      "the hangup fault's pause between half a reply and the hang-up", {.owners = {hangup}});
  add(t, &r.response, "response", "", "the respond fault's reply, raw bytes as `HEX`",
      {.owners = {respond}});
  add(t, &r.responseCRC, "response-crc", false, "append the CRC to -response",
      {.owners = {respond}});
  add(t, &r.seed, "seed", 1,
      "the seed of the chaos and flood faults: each request's misbehaviour (or garbage) follows "
      "from it and the request's number",
      {.owners = {chaos, flood}});
  add(t, &r.chaosDelay, "chaos-delay", 100ms,
      "the longest pause the chaos fault draws before a reply or between its pieces",
      {.owners = {chaos}});
  add(t, &r.chaosClean, "chaos-clean", 0,
      "the share of requests, in `PERCENT`, that the chaos fault answers correctly, at once and "
      "in one piece; the others misbehave as drawn",
      {.owners = {chaos}, .max = 100});
}

// The target is a variant of pointers to different types, so they are compared as plain addresses.
// Each flag has its own field, so an address identifies one flag.
bool targets(const options::flag& f, const void* field) {
  return std::visit([&](auto* p) { return static_cast<const void*>(p) == field; }, f.target);
}

// The flag bound to `field`, which must be one of the table's.
const options::flag& flagOf(const flagTable& t, const void* field) {
  // The search result is dereferenced without a test for the end, which is why the field must
  // belong to the rawFlags this table was registered with.
  const auto& flags = t.set.flags;
  return *std::find_if(flags.begin(), flags.end(),
                       [&](const options::flag& f) { return targets(f, field); });
}

bool givenName(const flagTable& t, const std::string& name) {
  const std::vector<std::string>& names = t.set.given;
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Tells a typed flag from a default of the same value: "-address 1" counts as given, though 1 is
// the default.
bool given(const flagTable& t, const void* field) { return givenName(t, flagOf(t, field).name); }

// The pointer serves twice, for the text to quote and to look up the flag's name, so it must point
// at the rawFlags member itself and not at a copy.
error invalidValue(const flagTable& t, const std::string* field, const error& reason) {
  return errorf("invalid value {} for flag -{}: {}", quote(*field), flagOf(t, field).name,
                reason);
}

// Ranges of unsigned flags and the sign of durations, in table order. A
// single -address is checked in its place, with the same message, as when
// the flag took one number alone.
error checkLimits(const flagTable& t, const rawFlags& r) {
  for (size_t i = 0; i < t.set.flags.size(); ++i) {
    const options::flag& f = t.set.flags[i];
    const flagLimits& l = t.limits[i];
    const bool oneAddress = targets(f, &r.address) && r.units.empty();
    if (options::kindOf(f) == flagKind::unsignedInt || oneAddress) {
      const uint64_t value = oneAddress ? r.unit : *std::get<uint64_t*>(f.target);
      if (value < l.min || value > l.max) {
        return errorf("-{} must be between {} and {}", f.name, l.min, l.max);
      }
    }
    if (options::kindOf(f) == flagKind::duration && *std::get<duration*>(f.target) < duration{0}) {
      return errorf("-{} must not be negative", f.name);
    }
  }
  return {};
}

bool chosen(const std::vector<faultRule>& rules, faultKind kind) {
  return std::any_of(rules.begin(), rules.end(),
                     [&](const faultRule& r) { return r.kind == kind; });
}

// A fault's parameters given without a rule of that fault.
error checkOwners(const flagTable& t, const std::vector<faultRule>& rules) {
  for (size_t i = 0; i < t.set.flags.size(); ++i) {
    const std::vector<faultKind>& owners = t.limits[i].owners;
    const std::string& name = t.set.flags[i].name;
    if (owners.empty() || !givenName(t, name)) continue;
    if (std::any_of(owners.begin(), owners.end(), [&](faultKind k) { return chosen(rules, k); })) {
      continue;
    }
    std::string names;
    for (faultKind k : owners) names += (names.empty() ? "" : " or ") + std::string(faultName(k));
    return errorf("-{} belongs to -fault {}", name, names);
  }
  return {};
}

// What a kind of link cannot honour: the faults of a network link on the
// pty, the header faults without a header, the faults of RTU bytes and the
// echo without them, a wrong rate where the serial server sets the rate.
error checkLinkKind(const settings& s) {
  const bool mbap = s.framing == framingKind::mbap;
  for (const faultRule& rule : s.fault.rules) {
    if (needsListener(rule.kind) && !s.listen) {
      return errorf("-fault {} needs -listen", faultName(rule.kind));
    }
    if (actsOnHeader(rule.kind) && !mbap) {
      return errorf("-fault {} needs -framing mbap", faultName(rule.kind));
    }
    // Bytes after the CRC, or a CRC spoilt: Modbus TCP has no CRC to spoil
    // or to end the frame, and a gateway drops what is not a frame.
    if ((rule.kind == faultKind::badCRC || rule.kind == faultKind::trailing) && mbap) {
      return errorf("-fault {} needs -framing rtu", faultName(rule.kind));
    }
  }
  if (s.echo && mbap) return newError("-echo needs -framing rtu");
  if (s.wrongRateReply && s.listen) return newError("-wrong-rate-reply needs -link");
  return {};
}

// Reads -address: one number, refused as the flag parser refuses a bad
// number, or a list. A list of one address (5-5) is that one module.
error readAddresses(const flagTable& t, rawFlags& r) {
  if (!isUnitList(r.address)) {
    const options::parsed<uint64_t> p = options::parseUnsigned(r.address);
    if (!p.ok()) return invalidValue(t, &r.address, newError(std::string(options::reasonText(p.fault))));
    r.unit = p.value;
    return {};
  }
  if (error err = parseUnitList(r.address, r.units)) return invalidValue(t, &r.address, err);
  if (r.units.size() == 1) {
    r.unit = r.units.front();
    r.units.clear();
  }
  return {};
}

// A rule that names a unit must name one the module serves, and a fault
// that counts connections has no unit to act on.
error checkFaultUnits(const settings& s) {
  for (const faultRule& rule : s.fault.rules) {
    if (rule.unit == 0) continue;
    const std::string named = fmt::format("-fault {}/{}", faultName(rule.kind), rule.unit);
    if (countsConnections(rule.kind)) {
      return errorf("{}: {} acts on connections, not on a unit", named, faultName(rule.kind));
    }
    if (!serves(s, rule.unit)) return errorf("{}: no module at address {}", named, rule.unit);
  }
  return {};
}

// Makes the settings from checked raw values.
settings settle(const rawFlags& r) {
  settings s;
  s.link = r.link;
  s.transcript = r.transcript;
  s.baud = static_cast<uint32_t>(r.baud);
  s.unit = r.units.empty() ? static_cast<uint8_t>(r.unit) : r.units.front();
  s.units = r.units;
  s.coils = static_cast<uint8_t>(r.coils & 0x0F);
  s.diustou = r.diustou;
  s.diustouAddress = static_cast<uint8_t>(r.diustouAddress);
  s.wireTime = r.wireTime;
  s.wrongRateReply = r.wrongRateReply;
  s.echo = r.echo;
  faultSettings& f = s.fault;
  f.exceptionCode = static_cast<uint8_t>(r.exceptionCode);
  f.fragmentSize = r.fragmentSize;
  f.fragmentDelay = r.fragmentDelay;
  f.trailingBytes = r.trailingBytes;
  f.driftRelay = static_cast<unsigned>(r.driftRelay);
  f.delay = r.delay;
  f.hangupDelay = r.hangupDelay;
  f.seed = r.seed;
  f.chaosDelay = r.chaosDelay;
  f.chaosClean = static_cast<unsigned>(r.chaosClean);
  return s;
}

}  // namespace

bool serves(const settings& s, uint8_t unit) {
  if (s.units.empty()) return unit == s.unit;
  return std::find(s.units.begin(), s.units.end(), unit) != s.units.end();
}

error parseCommandLine(const std::vector<std::string>& args, commandLine& out) {
  out = commandLine{};
  rawFlags raw;
  flagTable table;
  registerFlags(table, raw);
  if (error err = options::parse(table.set, args)) {
    if (!is(err, options::helpRequested())) return err;
    out.help = true;
    return {};
  }

  if (error err = readAddresses(table, raw)) return err;
  if (error err = options::unexpectedArguments(table.set)) return err;
  const bool listens = given(table, &raw.listen);
  if (raw.link.empty() && !listens) return newError("-link or -listen is required");
  if (!raw.link.empty() && listens) return newError("-link and -listen exclude each other");
  if (given(table, &raw.transcript) && raw.transcript.empty()) {
    return newError("-transcript needs a file name");
  }
  if (error err = checkLimits(table, raw)) return err;

  settings s = settle(raw);
  if (listens) {
    listenAddress at;
    if (error err = parseListenAddress(raw.listen, at)) return invalidValue(table, &raw.listen, err);
    s.listen = at;
  }
  if (given(table, &raw.framing) && !listens) return newError("-framing needs -listen");
  if (raw.framing == "mbap") {
    s.framing = framingKind::mbap;
  } else if (raw.framing != "rtu") {
    return invalidValue(table, &raw.framing, newError("want rtu or mbap"));
  }
  if (error err = parseHex(raw.clearReply, s.clearReply)) {
    return invalidValue(table, &raw.clearReply, err);
  }
  if (given(table, &raw.fault)) {
    if (error err = parseFaultRules(raw.fault, s.fault.rules)) {
      return invalidValue(table, &raw.fault, err);
    }
  }
  if (error err = parseRelayList(raw.stuckRelays, s.fault.stuckRelays)) {
    return invalidValue(table, &raw.stuckRelays, err);
  }
  if (error err = parseHex(raw.response, s.fault.response)) {
    return invalidValue(table, &raw.response, err);
  }
  if (error err = checkOwners(table, s.fault.rules)) return err;

  if (given(table, &raw.diustouAddress) && !s.diustou) {
    return newError("-diustou-address needs -diustou");
  }
  // Every module of a bus would answer the query at once, a collision no
  // host can read: a Diustou module is tried alone.
  if (s.diustou && !s.units.empty()) return newError("-diustou needs a single -address");
  // A collision garbles the echo: without one it would be a silent module
  // under another name.
  if (chosen(s.fault.rules, faultKind::collision) && !s.echo) {
    return newError("-fault collision needs -echo");
  }
  if (error err = checkLinkKind(s)) return err;
  if (chosen(s.fault.rules, faultKind::respond)) {
    if (s.fault.response.empty()) return newError("-fault respond needs -response");
    if (raw.responseCRC) s.fault.response = modbus::appendCRC(s.fault.response);
  }
  // A Diustou module answers at the address it reports, unless told otherwise;
  // a reported 0 (a test of the query alone) cannot be a unit address.
  if (s.diustou && !given(table, &raw.address) && s.diustouAddress != 0) {
    s.unit = s.diustouAddress;
  }
  if (error err = checkFaultUnits(s)) return err;
  out.s = std::move(s);
  return {};
}

std::string usageText() {
  rawFlags raw;
  flagTable table;
  registerFlags(table, raw);
  const std::string intro =
      "usage: vandrik-sim -link PATH [flags]\n"
      "       vandrik-sim -listen HOST:PORT [-framing rtu|mbap] [flags]\n"
      "\n"
      "Stands in for a four-relay Modbus RTU module: creates a pseudo-terminal,\n"
      "publishes its device under PATH (a symlink) and answers the requests that\n"
      "arrive on it. Give PATH to vandrik as -port. SIGINT or SIGTERM ends it and\n"
      "removes the link. With -listen it stands behind a network instead: a serial\n"
      "server passing the RTU frames on (-framing rtu; vandrik -port\n"
      "rtu+tcp://HOST:PORT) or a Modbus TCP gateway (-framing mbap; -port\n"
      "tcp://HOST:PORT). Request N is the N-th request it takes: the \"rx N\" line\n"
      "of the transcript; connection N the N-th it accepts.\n"
      "\n";
  return intro + options::helpText(table.set);
}

}  // namespace vandrik::sim
