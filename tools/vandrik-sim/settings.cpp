#include "settings.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "vandrik/options/values.h"

namespace vandrik::sim {

const std::string_view usageText =
    R"(usage: vandrik-sim -link PATH [flags]

Stands in for a four-relay Modbus RTU module: creates a pseudo-terminal, publishes
its device under PATH (a symlink) and answers the requests that arrive on it.
Give PATH to vandrik as -port. SIGINT or SIGTERM ends it and removes the link.

  -link PATH             symlink to create for the device (required; an existing
                         symlink is replaced, any other file is left alone)
  -baud N                answer only while the line runs at N baud (default 9600)
  -address N             Modbus unit address, 1..255 (default 1; 255 with -diustou)
  -coils N               initial coil states, bit 0 = relay 1 (default 0; 0x05 works)
  -diustou               also answer the Diustou address query
  -diustou-address N     address that query reports (default 255)
  -transcript FILE       record every frame received and sent
  -wire-time             send each byte in 10 bit times at the line speed
  -fault NAME            misbehave: silent, clear-only, bad-crc, wrong-address,
                         exception, fragments, trailing, bad-echo, stuck, delay,
                         hangup, respond
  -fault-count N         the fault acts on the first N requests only (default 0: all)
  -exception-code N      code of the exception fault's replies (default 2)
  -fragment-size N       bytes per piece for the fragments fault (default 1)
  -fragment-delay DUR    pause between pieces (default 20ms)
  -trailing-bytes N      extra bytes the trailing fault sends (default 3)
  -stuck-relay N         relay 1..4 that the stuck fault holds (default 1)
  -delay DUR             wait of the delay fault before each reply (default 2s)
  -hangup-delay DUR      the hangup fault's pause between half a reply and the
                         hang-up (default 20ms)
  -response HEX          the respond fault's reply, raw bytes as hex
  -response-crc          append the CRC to -response
  -help                  print this text
)";

namespace {

constexpr std::array<std::string_view, 5> boolFlags = {"help", "h", "diustou", "wire-time",
                                                       "response-crc"};
constexpr std::array<std::string_view, 16> valueFlags = {
    "link",           "transcript",    "baud",           "address",
    "coils",          "diustou-address", "fault",        "fault-count",
    "exception-code", "fragment-size", "fragment-delay", "trailing-bytes",
    "stuck-relay",    "delay",         "hangup-delay",   "response"};

bool contains(auto& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

error parseBool(std::string_view text, bool& out) {
  const options::parsed<bool> p = options::parseBool(text);
  if (!p.ok()) return newError("want true or false");
  out = p.value;
  return {};
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The same number syntax as vandrik's own flags (0x, 0o, 0b, _ between
// digits, a leading 0 for octal), so one habit serves both programs.
error parseUnsigned(std::string_view text, uint64_t max, uint64_t& out) {
  const options::parsed<uint64_t> p = options::parseUnsigned(text);
  if (!p.ok()) return newError(std::string(options::reasonText(p.fault)));
  if (p.value > max) return errorf("above {}", max);
  out = p.value;
  return {};
}

error parseRange(std::string_view text, uint64_t min, uint64_t max, uint64_t& out) {
  if (error err = parseUnsigned(text, max, out)) return err;
  if (out < min) return errorf("below {}", min);
  return {};
}

error parseHex(std::string_view text, modbus::frame& out) {
  if (text.size() % 2 != 0) return newError("odd number of hex digits");
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigit(text[i]);
    const int low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0) return errorf("not hex: {}", text.substr(i, 2));
    out.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return {};
}

error parseFault(std::string_view name, faultKind& out) {
  for (faultKind k : {faultKind::silent, faultKind::clearOnly, faultKind::badCRC,
                      faultKind::wrongAddress, faultKind::exception, faultKind::fragments,
                      faultKind::trailing, faultKind::badEcho, faultKind::stuck, faultKind::delay,
                      faultKind::hangup, faultKind::respond}) {
    if (faultName(k) == name) {
      out = k;
      return {};
    }
  }
  return newError("unknown fault");
}

// Stores one flag's value. The name is known to be one of valueFlags.
error setValue(commandLine& cl, std::string_view name, const std::string& value) {
  settings& s = cl.s;
  faultSettings& f = s.fault;
  uint64_t n = 0;
  if (name == "link") {
    if (value.empty()) return newError("empty path");
    s.link = value;
  } else if (name == "transcript") {
    if (value.empty()) return newError("empty path");
    s.transcript = value;
  } else if (name == "baud") {
    if (error err = parseRange(value, 1, std::numeric_limits<uint32_t>::max(), n)) return err;
    s.baud = static_cast<uint32_t>(n);
  } else if (name == "address") {
    if (error err = parseRange(value, 1, 255, n)) return err;
    s.unit = static_cast<uint8_t>(n);
  } else if (name == "coils") {
    if (error err = parseRange(value, 0, 255, n)) return err;
    s.coils = static_cast<uint8_t>(n & 0x0F);
  } else if (name == "diustou-address") {
    if (error err = parseRange(value, 0, 255, n)) return err;
    s.diustouAddress = static_cast<uint8_t>(n);
  } else if (name == "fault") {
    return parseFault(value, f.kind);
  } else if (name == "fault-count") {
    if (error err = parseUnsigned(value, std::numeric_limits<uint64_t>::max(), n)) return err;
    f.count = n;
  } else if (name == "exception-code") {
    if (error err = parseRange(value, 0, 255, n)) return err;
    f.exceptionCode = static_cast<uint8_t>(n);
  } else if (name == "fragment-size") {
    if (error err = parseRange(value, 1, 4096, n)) return err;
    f.fragmentSize = n;
  } else if (name == "trailing-bytes") {
    if (error err = parseRange(value, 1, 4096, n)) return err;
    f.trailingBytes = n;
  } else if (name == "stuck-relay") {
    if (error err = parseRange(value, 1, 4, n)) return err;
    f.stuckRelay = static_cast<unsigned>(n);
  } else if (name == "fragment-delay") {
    return parseDuration(value, f.fragmentDelay);
  } else if (name == "delay") {
    return parseDuration(value, f.delay);
  } else if (name == "hangup-delay") {
    return parseDuration(value, f.hangupDelay);
  } else if (name == "response") {
    if (value.empty()) return newError("no bytes");
    return parseHex(value, f.response);
  }
  return {};
}

// Which fault a fault parameter belongs to.
faultKind ownerOf(std::string_view name) {
  if (name == "exception-code") return faultKind::exception;
  if (name == "fragment-size" || name == "fragment-delay") return faultKind::fragments;
  if (name == "trailing-bytes") return faultKind::trailing;
  if (name == "stuck-relay") return faultKind::stuck;
  if (name == "delay") return faultKind::delay;
  if (name == "hangup-delay") return faultKind::hangup;
  if (name == "response" || name == "response-crc") return faultKind::respond;
  return faultKind::none;
}

}  // namespace

std::string_view faultName(faultKind kind) {
  switch (kind) {
    case faultKind::none: return "none";
    case faultKind::silent: return "silent";
    case faultKind::clearOnly: return "clear-only";
    case faultKind::badCRC: return "bad-crc";
    case faultKind::wrongAddress: return "wrong-address";
    case faultKind::exception: return "exception";
    case faultKind::fragments: return "fragments";
    case faultKind::trailing: return "trailing";
    case faultKind::badEcho: return "bad-echo";
    case faultKind::stuck: return "stuck";
    case faultKind::delay: return "delay";
    case faultKind::hangup: return "hangup";
    case faultKind::respond: return "respond";
  }
  return "?";
}

error parseDuration(std::string_view text, duration& out) {
  const options::parsed<duration> p = options::parseDuration(text);
  if (!p.ok() || p.value < duration::zero()) return errorf("invalid duration \"{}\"", text);
  out = p.value;
  return {};
}

error parseCommandLine(const std::vector<std::string>& args, commandLine& out) {
  out = commandLine{};
  std::set<std::string, std::less<>> given;
  bool responseCRC = false;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      if (i + 1 < args.size()) return errorf("unexpected argument \"{}\"", args[i + 1]);
      break;
    }
    if (word.size() < 2 || word[0] != '-') return errorf("unexpected argument \"{}\"", word);
    std::string_view body = std::string_view(word).substr(word[1] == '-' ? 2 : 1);
    std::string name(body.substr(0, body.find('=')));
    const bool inlineValue = body.find('=') != std::string_view::npos;
    std::string value = inlineValue ? std::string(body.substr(body.find('=') + 1)) : "";
    if (name.empty() || name[0] == '-') return errorf("bad flag syntax: {}", word);

    if (contains(boolFlags, name)) {
      bool on = true;
      if (inlineValue) {
        if (error err = parseBool(value, on)) {
          return errorf("invalid boolean value \"{}\" for -{}", value, name);
        }
      }
      if (name == "help" || name == "h") out.help = on;
      if (name == "diustou") out.s.diustou = on;
      if (name == "wire-time") out.s.wireTime = on;
      if (name == "response-crc") responseCRC = on;
    } else if (contains(valueFlags, name)) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) return errorf("flag needs an argument: -{}", name);
        value = args[++i];
      }
      if (error err = setValue(out, name, value)) {
        return errorf("invalid value \"{}\" for flag -{}: {}", value, name, err);
      }
    } else {
      return errorf("flag provided but not defined: -{}", name);
    }
    given.insert(name);
  }

  if (out.help) return {};
  settings& s = out.s;
  if (s.link.empty()) return newError("-link is required");

  for (const std::string& name : given) {
    const faultKind owner = ownerOf(name);
    if (owner != faultKind::none && owner != s.fault.kind) {
      return errorf("-{} belongs to -fault {}", name, faultName(owner));
    }
  }
  if (given.contains("fault-count") && s.fault.kind == faultKind::none) {
    return newError("-fault-count needs a -fault");
  }
  if (given.contains("diustou-address") && !s.diustou) {
    return newError("-diustou-address needs -diustou");
  }
  if (s.fault.kind == faultKind::respond) {
    if (!given.contains("response")) return newError("-fault respond needs -response");
    if (responseCRC) s.fault.response = modbus::appendCRC(s.fault.response);
  }
  // A Diustou module answers at the address it reports, unless told otherwise;
  // a reported 0 (a test of the query alone) cannot be a unit address.
  if (s.diustou && !given.contains("address") && s.diustouAddress != 0) {
    s.unit = s.diustouAddress;
  }
  return {};
}

}  // namespace vandrik::sim
