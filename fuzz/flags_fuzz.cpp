// The flag parse of every relay command on random command lines.
//
// Input: the command name, then its words, all separated by NUL bytes.
// Properties: the parse is a function of the words; a refusal is one of the
// messages the command has, on one line and free of control bytes whatever
// the words hold; a success lies inside the command's own bounds (written
// out here again, from vandrik(1), not taken from the code) and survives a
// round trip: the settings written back as flags parse to the same
// settings. A network
// -port is taken only without the serial-only settings, and written back
// without them.
#include <fmt/format.h>

#include <array>
#include <chrono>

#include "require.h"
#include "vandrik/net/address.h"
#include "vandrik/options/values.h"
#include "vandrik/commands/commands.h"

namespace {

using namespace std::chrono_literals;
using vandrik::error;
using vandrik::result;
using vandrik::fuzz::require;
using vandrik::options::duration;
using vandrik::options::formatDuration;
namespace modbus = vandrik::modbus;
namespace commands = vandrik::commands;

// Messages of the flag parser, which every command can give.
constexpr std::array parserMessages = {
    "bad flag syntax: ",        "flag: help requested",   "flag provided but not defined: ",
    "invalid boolean value ",   "flag needs an argument: -", "invalid value ",
};

// Compared as prefixes, so the first entry can stop at its open bracket, before the words that
// vary. checkRefusal consults this table only when its caller passes common as true.
constexpr std::array commonMessages = {
    "unexpected arguments: [",
    "-port is required",
    "-address must be between 1 and 255",
    "-baud must be between 1200 and 115200",
    "-timeout must be greater than zero and at most 10s",
    "-rs485 must be off, kernel, rts or rts-inverted",
};

// What a network -port refuses, whichever command: a malformed address
// ("-port WORD: why"), or a serial-only setting given with it.
constexpr std::array networkMessages = {
    "-port ",
    "-baud does not apply to a network port: the server's own setting decides the rate",
    "-rs485 does not apply to a network port: the server turns its own transceiver",
    "-echo does not apply to tcp://: Modbus TCP carries no echo (rtu+tcp:// may)",
};

// A prefix match rather than equality, because several parser messages go on with the flag or word
// at fault.
template <size_t N>
bool startsWithOneOf(const std::string& text, const std::array<const char*, N>& prefixes) {
  for (const char* p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

// A refusal: a known message, on one line and with no control byte,
// whatever bytes the words brought along (a word that is not all
// printable is shown quoted).
void checkRefusal(const error& err, std::initializer_list<const char*> own, bool common) {
  const std::string text = err.message();
  bool known = startsWithOneOf(text, parserMessages) || startsWithOneOf(text, networkMessages) ||
               (common && startsWithOneOf(text, commonMessages));
  for (const char* m : own) known = known || text == m;
  require(known, "a refusal the command does not have: " + text);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    require(byte >= 0x20 && byte != 0x7f, "a refusal with a control byte: " + text);
  }
}

// A network port is exactly a -port with a scheme, and has none of the
// serial-only settings.
void checkNetwork(const std::string& port, const std::optional<vandrik::net::endpoint>& network,
                  const modbus::lineWiring& wiring) {
  require(network.has_value() == vandrik::net::isNetworkPort(port),
          "a network port taken for a device, or the other way round");
  if (!network) return;
  require(!vandrik::net::parseEndpoint(port).err, "a malformed network address accepted");
  require(wiring.rs485 == vandrik::serial::rs485Mode::off, "-rs485 accepted on a network port");
  require(!wiring.echo || network->kind == vandrik::net::framing::rtu,
          "-echo accepted on tcp://");
}

// What validate promises, checked without it.
void checkCommon(const modbus::lineSettings& o) {
  checkNetwork(o.port, o.network, o.wiring);
  require(!o.network || o.baud == 9600, "-baud accepted on a network port");
  require(!o.port.empty(), "empty port accepted");
  require(o.baud >= 1200 && o.baud <= 115200, "baud out of bounds accepted");
  require(o.address >= 1 && o.address <= 255, "address out of bounds accepted");
  require(o.timeout > 0ns && o.timeout <= 10s, "timeout out of bounds accepted");
}

commands::words commonWords(const modbus::lineSettings& o, bool trace) {
  commands::words out = {"-port=" + o.port, fmt::format("-address={}", o.address),
                         "-timeout=" + formatDuration(o.timeout), fmt::format("-trace={}", trace),
                         fmt::format("-echo={}", o.wiring.echo)};
  // A network port refuses them even at their defaults.
  if (!o.network) {
    out.push_back(fmt::format("-baud={}", o.baud));
    out.push_back(fmt::format("-rs485={}", vandrik::serial::rs485Name(o.wiring.rs485)));
  }
  return out;
}

// The common flags plus the three that a relay write adds. set and temporary both run checkWrite
// first, so the last word here is "-confirm=true", without which the second parse would be
// refused.
commands::words writeWords(const commands::writeRequest& w) {
  commands::words out = commonWords(w.line, w.trace);
  out.push_back(fmt::format("-relay={}", w.relay));
  out.push_back(fmt::format("-on={}", w.on));
  out.push_back(fmt::format("-confirm={}", w.confirm));
  return out;
}

// The round trips of set and temporary do not compare confirm, so this is where its value is
// checked.
void checkWrite(const commands::writeRequest& w) {
  checkCommon(w.line);
  require(w.relay >= 1 && w.relay <= 4, "relay out of bounds accepted");
  require(w.confirm, "a write without -confirm accepted");
}

// Parses twice: a parse that depends on anything but the words is a fault.
template <typename T>
result<T> parseTwice(result<T> (*parse)(const commands::words&), const commands::words& words) {
  result<T> first = parse(words);
  const result<T> second = parse(words);
  // Only the messages are compared, and a success has an empty one, so this catches a success
  // paired with a failure as well as two different refusals. Accepted values are compared later,
  // by the round trip in each caller.
  require(first.err.message() == second.err.message(), "two parses of the same words differ");
  return first;
}

void status(const commands::words& words) {
  const result<commands::connectionSettings> got = parseTwice(commands::parseStatus, words);
  if (got.err) return checkRefusal(got.err, {}, true);
  checkCommon(got.value.line);
  const result<commands::connectionSettings> again =
      commands::parseStatus(commonWords(got.value.line, got.value.trace));
  require(!again.err && again.value.line == got.value.line && again.value.trace == got.value.trace,
          "status settings do not round-trip");
}

void set(const commands::words& words) {
  const result<commands::writeRequest> got = parseTwice(commands::parseSet, words);
  if (got.err) {
    return checkRefusal(got.err,
                        {"-relay must be between 1 and 4",
                         "-confirm is required because this operates a physical relay"},
                        true);
  }
  checkWrite(got.value);
  const result<commands::writeRequest> again = commands::parseSet(writeWords(got.value));
  require(!again.err && again.value.line == got.value.line && again.value.relay == got.value.relay &&
              again.value.on == got.value.on && again.value.trace == got.value.trace,
          "set settings do not round-trip");
}

void temporary(const commands::words& words) {
  const result<commands::temporarySettings> got = parseTwice(commands::parseTemporary, words);
  if (got.err) {
    return checkRefusal(got.err,
                        {"-relay must be between 1 and 4",
                         "-confirm is required because this operates a physical relay",
                         "-restore-after must be between 1s and 60s"},
                        true);
  }
  const commands::temporarySettings& t = got.value;
  checkWrite(t.write);
  require(t.restoreAfter >= 1s && t.restoreAfter <= 60s, "restore-after out of bounds accepted");
  commands::words back = writeWords(t.write);
  back.push_back("-restore-after=" + formatDuration(t.restoreAfter));
  const result<commands::temporarySettings> again = commands::parseTemporary(back);
  require(!again.err && again.value.write.line == t.write.line &&
              again.value.write.relay == t.write.relay && again.value.write.on == t.write.on &&
              again.value.restoreAfter == t.restoreAfter,
          "set-temporary settings do not round-trip");
}

void sequence(const commands::words& words) {
  const result<commands::sequenceSettings> got = parseTwice(commands::parseSequence, words);
  if (got.err) {
    return checkRefusal(got.err,
                        {"-confirm is required because this operates all four physical relays",
                         "-step-delay must be between 200ms and 5s",
                         "-cycles must be between 1 and 10"},
                        true);
  }
  const commands::sequenceSettings& s = got.value;
  checkCommon(s.line);
  require(s.confirm, "a sequence without -confirm accepted");
  require(s.stepDelay >= 200ms && s.stepDelay <= 5s, "step-delay out of bounds accepted");
  require(s.cycles >= 1 && s.cycles <= 10, "cycles out of bounds accepted");
  commands::words back = commonWords(s.line, s.trace);
  back.push_back("-step-delay=" + formatDuration(s.stepDelay));
  back.push_back(fmt::format("-cycles={}", s.cycles));
  back.push_back("-confirm");
  const result<commands::sequenceSettings> again = commands::parseSequence(back);
  require(!again.err && again.value.line == s.line && again.value.stepDelay == s.stepDelay &&
              again.value.cycles == s.cycles && again.value.trace == s.trace,
          "sequence settings do not round-trip");
}

void probe(const commands::words& words) {
  const result<commands::probeSettings> got = parseTwice(commands::parseProbe, words);
  // Probe has one refusal of its own for every bad value.
  if (got.err) {
    return checkRefusal(got.err,
                        {"invalid probe arguments", "-rs485 must be off, kernel, rts or rts-inverted"},
                        false);
  }
  const modbus::lineSettings& p = got.value.line;
  require(!p.port.empty(), "empty port accepted");
  require(p.address >= 1 && p.address <= 255, "address out of bounds accepted");
  require(p.timeout > 0ns, "timeout out of bounds accepted");
  require(p.baud == 0, "a probe line with a rate of its own");
  checkNetwork(p.port, p.network, p.wiring);
  commands::words back = {"-port=" + p.port, fmt::format("-address={}", p.address),
                          "-timeout=" + formatDuration(p.timeout),
                          fmt::format("-trace={}", got.value.trace),
                          fmt::format("-echo={}", p.wiring.echo)};
  if (!p.network) back.push_back(fmt::format("-rs485={}", vandrik::serial::rs485Name(p.wiring.rs485)));
  const result<commands::probeSettings> again = commands::parseProbe(back);
  require(!again.err && again.value.line == p && again.value.trace == got.value.trace,
          "probe settings do not round-trip");
}

}  // namespace

// Cuts the input at its NUL bytes and lets the first word choose the parser. For example "set",
// NUL, "-relay=2", NUL, "-on" calls set with the two words "-relay=2" and "-on". A first word that
// names no command here ends the run without a check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  commands::words words = vandrik::fuzz::splitWords(vandrik::fuzz::bytesOf(data, size));
  // splitWords returns at least one word, even for empty input, so front has something to read.
  // The name is copied because the erase below moves the other words down over it.
  const std::string command = words.front();
  words.erase(words.begin());
  if (command == "status") status(words);
  if (command == "set") set(words);
  if (command == "set-temporary") temporary(words);
  if (command == "sequence") sequence(words);
  if (command == "probe") probe(words);
  return 0;
}
