/*
 * Turns the text of list-like flags into values: fault rules, hex bytes, a relay mask and a set of
 * unit addresses. It also holds the one spelling of each fault's name, used for reading rules and
 * for the transcript, and the groups that faults fall into. The list readers split the text, read
 * item by item and stop at the first error, whose message mostly quotes the whole item. A failed
 * call may leave part of the result in its output, so use that only after success.
 */
#include "parse.h"

#include <array>
#include <string>

#include "vandrik/modbus/frame.h"
#include "vandrik/options/ranges.h"
#include "vandrik/options/values.h"
#include "vandrik/quote.h"

namespace vandrik::sim {

namespace {

using modbus::relayCount;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The items of a comma-separated list; an empty text is one empty item.
std::vector<std::string_view> splitList(std::string_view text) {
  // Items are views into text, which must outlive them. Empty items are kept: "1,,2" gives three
  // and "1," gives two, so that callers can refuse a stray comma instead of missing it.
  std::vector<std::string_view> items;
  for (;;) {
    const size_t comma = text.find(',');
    items.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

// A number inside a list item, in the syntax of every numeric flag.
error parseNumber(std::string_view item, std::string_view what, std::string_view text,
                  uint64_t& out) {
  // The error quotes the whole item, though text may be only a part of it; out is untouched on
  // failure.
  const options::parsed<uint64_t> p = options::parseUnsigned(text);
  if (!p.ok()) return errorf("{}: {}: {}", quote(item), what, options::reasonText(p.fault));
  out = p.value;
  return {};
}

// Searches allFaults by printed name, so a new kind can be read only once it is in that list and
// has a name in faultName.
error parseFaultKind(std::string_view name, faultKind& out) {
  for (faultKind k : allFaults) {
    if (faultName(k) == name) {
      out = k;
      return {};
    }
  }
  return errorf("unknown fault {}", quote(name));
}

// A unit address inside a list item, 1 to 255; `what` names it in errors.
error parseUnit(std::string_view item, std::string_view what, std::string_view text,
                uint8_t& out) {
  // Read at full width and narrowed only after the range check; otherwise 257 would pass as unit
  // 1.
  uint64_t unit = 0;
  if (error err = parseNumber(item, what, text, unit)) return err;
  if (unit < 1 || unit > 255) return errorf("{}: {} must be 1 to 255", quote(item), what);
  out = static_cast<uint8_t>(unit);
  return {};
}

// Reads KIND/UNIT@FROM:COUNT, where all but the kind may be left out. "drift/17@2:1" gives kind
// drift, unit 17, from 2, count 1.
error parseFaultRule(std::string_view item, faultRule& out) {
  if (item.empty()) return newError("empty rule");
  const size_t at = item.find('@');
  const std::string_view head = item.substr(0, at);
  const size_t slash = head.find('/');
  if (error err = parseFaultKind(head.substr(0, slash), out.kind)) return err;
  // Defaults for the parts left out. A zero count means no end to the window and a zero unit means
  // none was named; neither can be confused with a written value, since a written 0 is refused
  // below.
  out.from = 1;
  out.count = 0;
  out.unit = 0;
  if (slash != std::string_view::npos) {
    if (error err = parseUnit(item, "unit", head.substr(slash + 1), out.unit)) return err;
  }
  if (at == std::string_view::npos) return {};

  const std::string_view window = item.substr(at + 1);
  const size_t colon = window.find(':');
  if (error err = parseNumber(item, "request number", window.substr(0, colon), out.from)) {
    return err;
  }
  if (out.from == 0) return errorf("{}: requests are numbered from 1", quote(item));
  if (colon == std::string_view::npos) return {};
  if (error err = parseNumber(item, "count", window.substr(colon + 1), out.count)) return err;
  if (out.count == 0) return errorf("{}: count must be at least 1", quote(item));
  return {};
}

}  // namespace

std::string_view faultName(faultKind kind) {
  switch (kind) {
    case faultKind::silent: return "silent";
    case faultKind::clearOnly: return "clear-only";
    case faultKind::badCRC: return "bad-crc";
    case faultKind::wrongAddress: return "wrong-address";
    case faultKind::exception: return "exception";
    case faultKind::fragments: return "fragments";
    case faultKind::trailing: return "trailing";
    case faultKind::badEcho: return "bad-echo";
    case faultKind::stuck: return "stuck";
    case faultKind::drift: return "drift";
    case faultKind::delay: return "delay";
    case faultKind::hangup: return "hangup";
    case faultKind::respond: return "respond";
    case faultKind::chaos: return "chaos";
    case faultKind::collision: return "collision";
    case faultKind::flood: return "flood";
    case faultKind::wrongTID: return "wrong-tid";
    case faultKind::wrongProtocol: return "wrong-protocol";
    case faultKind::wrongLength: return "wrong-length";
    case faultKind::wrongUnit: return "wrong-unit";
    case faultKind::refuse: return "refuse";
    case faultKind::drop: return "drop";
    case faultKind::reset: return "reset";
    case faultKind::oneClient: return "one-client";
  }
  // Reached only by a value outside the enumerators listed. Without a default label, a compiler
  // that warns about unhandled enumerators can point out a new kind that has no name.
  return "?";
}

bool countsConnections(faultKind kind) {
  return kind == faultKind::refuse || kind == faultKind::drop || kind == faultKind::oneClient;
}

bool actsOnHeader(faultKind kind) {
  return kind == faultKind::wrongTID || kind == faultKind::wrongProtocol ||
         kind == faultKind::wrongLength || kind == faultKind::wrongUnit;
}

// The reset fault needs a connection too, but it strikes while a request is being answered, so it
// is not among those that count connections.
bool needsListener(faultKind kind) { return countsConnections(kind) || kind == faultKind::reset; }


error parseHex(std::string_view text, modbus::frame& out) {
  // Checked first because the loop reads digits in pairs: text[i + 1] would run past the end of an
  // odd text. An empty text passes and gives an empty frame.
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

error parseRelayList(std::string_view text, uint8_t& mask) {
  mask = 0;
  for (std::string_view item : splitList(text)) {
    if (item.empty()) return newError("empty item");
    uint64_t relay = 0;
    if (error err = parseNumber(item, "relay", item, relay)) return err;
    // This must precede the shift below, where relay 0 would shift by a huge wrapped count.
    if (relay < 1 || relay > relayCount) {
      return errorf("{}: relays are 1 to {}", quote(item), relayCount);
    }
    // Relay 1 is bit 0, so "1,3" gives 0b0101. A relay named twice just sets its bit again.
    mask = static_cast<uint8_t>(mask | 1u << (relay - 1));
  }
  return {};
}

// The search for a dash skips the first character: "3-5" is a list, while "-5" is not and is left
// to be read as a single number.
bool isUnitList(std::string_view text) {
  return text.find(',') != std::string_view::npos ||
         (text.size() > 1 && text.find('-', 1) != std::string_view::npos);
}

// The result is ascending whatever order was typed: "200,3,17" gives 3, 17, 200. A unit named
// twice is an error, also through a range, as in "3-5,4". On failure out is left empty.
error parseUnitList(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  std::array<bool, 256> seen{};
  // The library's list reader, as the tool's -addresses and the gateway's
  // -units read theirs: one syntax for every list of units.
  for (const options::rangeItem& item : options::splitRanges(text)) {
    if (item.text.empty()) return newError("empty item");
    if (!item.ok()) {
      return errorf("{}: address: {}", quote(item.text), options::reasonText(item.fault));
    }
    // Both ends are checked before the loop, since each unit indexes the 256 entries of seen.
    if (item.first < 1 || item.first > 255 || item.last < 1 || item.last > 255) {
      return errorf("{}: address must be 1 to 255", quote(item.text));
    }
    if (item.last < item.first) return errorf("{}: a range runs upwards", quote(item.text));
    for (uint64_t unit = item.first; unit <= item.last; ++unit) {
      if (seen[unit]) return errorf("{}: address {} is on the list twice", quote(item.text), unit);
      seen[unit] = true;
    }
  }
  for (unsigned unit = 1; unit < seen.size(); ++unit) {
    if (seen[unit]) out.push_back(static_cast<uint8_t>(unit));
  }
  return {};
}

// Keeps the rules in the order written, repeats included, because they act in that order. An empty
// text is an error: it splits into one empty rule.
error parseFaultRules(std::string_view text, std::vector<faultRule>& out) {
  out.clear();
  for (std::string_view item : splitList(text)) {
    faultRule rule;
    if (error err = parseFaultRule(item, rule)) return err;
    out.push_back(rule);
  }
  return {};
}

}  // namespace vandrik::sim
