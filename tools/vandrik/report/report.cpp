/*
 * Turns one report event into one line, as text or as JSON, and hands it to the stream. Two
 * visitors do the formatting, lineText and lineJson, each with an overload for every alternative
 * of reportEvent; textLine and jsonLine reach them through std::visit, so an event added to the
 * variant does not compile until both can handle it. emit picks one of the two by the stream's
 * form. Nothing is remembered between events, so the order of the lines is the order of the emit
 * calls.
 */
#include "report.h"

#include <fmt/format.h>

#include "vandrik/quote.h"

namespace vandrik::report {

namespace {

// For the state words and the cycle and step lines; the fields spelled on= format the bool itself
// and read true or false.
const char* word(bool on) { return on ? "ON" : "OFF"; }

// "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF", without a line feed.
std::string stateWords(const relay::relayStates& relays) {
  std::string text;
  for (size_t k = 0; k < relays.size(); ++k) {
    // The index is the coil address, counted from 0, so relay numbers are k + 1. The blank goes
    // before each relay but the first, which leaves none at the end for the callers to trim.
    text += fmt::format("{}relay_{}={}", k == 0 ? "" : " ", k + 1, word(relays[k]));
  }
  return text;
}

// "baud=N " for a rate; nothing for a network port, whose lines have no
// rate.
std::string baudWord(const std::optional<int64_t>& baud) {
  // The blank belongs to the word, so a line without a rate closes up with no double space.
  return baud ? fmt::format("baud={} ", *baud) : std::string{};
}

// Each overload returns the finished line with its line feed, which stateWords leaves to its
// callers.
struct lineText {
  std::string operator()(const states& e) const { return stateWords(e.relays) + "\n"; }
  std::string operator()(const verifiedSet& e) const {
    return fmt::format("relay_{}: on={} verified\n", e.relay, e.on);
  }
  std::string operator()(const temporarySet& e) const {
    return fmt::format("relay_{}: temporary on={} verified; restoring on={} in {}\n", e.relay, e.on,
                       e.restoreOn, options::formatDuration(e.restoreAfter));
  }
  std::string operator()(const restored& e) const {
    return fmt::format("relay_{}: restored on={} and verified\n", e.relay, e.on);
  }
  std::string operator()(const sequenceOriginal& e) const {
    return "original: " + stateWords(e.relays) + "\n";
  }
  std::string operator()(const normalizing&) const { return "normalizing all relays to OFF\n"; }
  std::string operator()(const cycleStart& e) const {
    // The order 1 to 4 is fixed text, not taken from the event: a caller that switches in another
    // order makes this line untrue.
    return fmt::format("cycle {}/{}: {} 1 -> 2 -> 3 -> 4\n", e.cycle, e.cycles, word(e.on));
  }
  std::string operator()(const stepSwitched& e) const {
    return fmt::format("relay_{}={}\n", e.relay, word(e.on));
  }
  std::string operator()(const sequenceRestored&) const {
    return "original relay states restored and verified\n";
  }
  std::string operator()(const detected& e) const {
    // Vendor and rate each bring their own trailing blank; with neither, the line reads "detected:
    // port=... address=7". Only the text form passes the port through printablePath.
    return fmt::format("detected: {}port={} {}address={}\n", e.diustou ? "vendor=diustou " : "",
                       printablePath(e.port), baudWord(e.baud), e.address);
  }
  // The errors stand as they are, spaces and semicolons included: the
  // line's last two fields, in this order.
  std::string operator()(const noResponse& e) const {
    return fmt::format("{}no_response status_error={} discovery_error={}\n", baudWord(e.baud),
                       e.statusError, e.discoveryError);
  }
  std::string operator()(const detectedStates& e) const { return stateWords(e.relays) + "\n"; }
  std::string operator()(const found& e) const {
    // The presence of the states decides; the exception code is read only without them. Code 2
    // prints as 0x02.
    if (e.relays) return fmt::format("found: address={} {}\n", e.address, stateWords(*e.relays));
    return fmt::format("found: address={} exception=0x{:02x}\n", e.address, e.exception);
  }
  // Seconds to a tenth: a scan takes seconds, and no reader needs more.
  // Refusals are told only when there were some: a quiet bus reads as ever.
  std::string operator()(const scanned& e) const {
    // The conversion to double keeps the fraction for the formatter to round: 7460 ms prints as
    // 7.5s.
    const double seconds = std::chrono::duration<double>(e.took).count();
    const std::string refusals =
        e.refused == 0 ? ""
                       : fmt::format(", {} {} refused", e.refused,
                                     e.refused == 1 ? "reply" : "replies");
    return fmt::format("scanned {} {} in {:.1f}s: {} found{}\n", e.asked,
                       e.asked == 1 ? "address" : "addresses", seconds, e.found, refusals);
  }
  std::string operator()(const version& e) const { return fmt::format("{}\n", e.text); }
  std::string operator()(const failure& e) const { return fmt::format("vandrik: {}\n", e.err); }
};

// Each object starts with its event's name; fields may be added to an
// event later, none is renamed (vandrik(1), JSON OUTPUT).
jsonObject named(std::string_view event) {
  jsonObject o;
  field(o, "event", event);
  return o;
}

// The array carries no relay numbers: position 0 is relay 1, as in relayStates.
jsonObject withRelays(std::string_view event, const relay::relayStates& relays) {
  jsonObject o = named(event);
  field(o, "relays", std::span<const bool>(relays));
  return o;
}

// A rate, or null on a network port.
void baudField(jsonObject& o, const std::optional<int64_t>& baud) {
  // The key is written either way, so a reader finds baud in the object on a network port too.
  if (baud) {
    field(o, "baud", *baud);
  } else {
    field(o, "baud", nullptr);
  }
}

jsonObject relaySwitched(std::string_view event, uint64_t relay, bool on) {
  jsonObject o = named(event);
  field(o, "relay", relay);
  field(o, "on", on);
  return o;
}

// Unlike lineText, the overloads return an object and not yet a line; jsonLine serializes it.
struct lineJson {
  jsonObject operator()(const states& e) const { return withRelays("states", e.relays); }
  jsonObject operator()(const verifiedSet& e) const {
    jsonObject o = relaySwitched("set", e.relay, e.on);
    // A constant, because the event itself stands for a write that was read back as asked; it has
    // no field that could say otherwise.
    field(o, "verified", true);
    return o;
  }
  jsonObject operator()(const temporarySet& e) const {
    jsonObject o = relaySwitched("temporary", e.relay, e.on);
    field(o, "verified", true);
    field(o, "restore_on", e.restoreOn);
    // The cast cuts toward zero: 1.5s gives 1500, and a delay under one millisecond gives 0.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.restoreAfter);
    field(o, "restore_after_ms", static_cast<int64_t>(ms.count()));
    return o;
  }
  jsonObject operator()(const restored& e) const {
    jsonObject o = relaySwitched("restored", e.relay, e.on);
    field(o, "verified", true);
    return o;
  }
  jsonObject operator()(const sequenceOriginal& e) const {
    return withRelays("original", e.relays);
  }
  jsonObject operator()(const normalizing&) const {
    jsonObject o = named("normalizing");
    field(o, "on", false);
    return o;
  }
  jsonObject operator()(const cycleStart& e) const {
    jsonObject o = named("cycle");
    field(o, "cycle", e.cycle);
    field(o, "cycles", e.cycles);
    field(o, "on", e.on);
    return o;
  }
  jsonObject operator()(const stepSwitched& e) const {
    return relaySwitched("switched", e.relay, e.on);
  }
  jsonObject operator()(const sequenceRestored&) const {
    jsonObject o = named("sequence_restored");
    field(o, "verified", true);
    return o;
  }
  jsonObject operator()(const detected& e) const {
    jsonObject o = named("detected");
    field(o, "port", e.port);
    baudField(o, e.baud);
    field(o, "address", e.address);
    // Without the vendor the key stays, as null, where the text line drops the word.
    if (e.diustou) {
      field(o, "vendor", "diustou");
    } else {
      field(o, "vendor", nullptr);
    }
    return o;
  }
  jsonObject operator()(const noResponse& e) const {
    jsonObject o = named("no_response");
    baudField(o, e.baud);
    // Each message is a field of its own here, so blanks or semicolons inside it cannot blur where
    // one error ends.
    field(o, "status_error", e.statusError.message());
    field(o, "discovery_error", e.discoveryError.message());
    return o;
  }
  jsonObject operator()(const detectedStates& e) const { return withRelays("states", e.relays); }
  // An exception's reply has no states: relays null, and its code.
  jsonObject operator()(const found& e) const {
    jsonObject o = named("found");
    field(o, "address", e.address);
    if (e.relays) {
      field(o, "relays", std::span<const bool>(*e.relays));
    } else {
      field(o, "relays", nullptr);
      field(o, "exception_code", e.exception);
    }
    return o;
  }
  jsonObject operator()(const scanned& e) const {
    jsonObject o = named("scanned");
    field(o, "asked", e.asked);
    field(o, "found", e.found);
    // Cut to whole milliseconds, not rounded to tenths as in the text line: 7460 ms stays 7460.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.took);
    field(o, "took_ms", static_cast<int64_t>(ms.count()));
    // Written even when 0, unlike in the text line.
    field(o, "refused", e.refused);
    return o;
  }
  jsonObject operator()(const version& e) const {
    jsonObject o = named("version");
    field(o, "version", e.text);
    return o;
  }
  jsonObject operator()(const failure& e) const {
    jsonObject o = named("error");
    field(o, "message", e.err.message());
    const errorClass c = kindOf(e.err);
    field(o, "kind", kindName(c.kind));
    // The code means something for this kind alone, so for other kinds the key is left out.
    if (c.kind == errorKind::exception) field(o, "exception_code", c.exceptionCode);
    return o;
  }
};

}  // namespace

std::string textLine(const reportEvent& event) { return std::visit(lineText{}, event); }

std::string jsonLine(const reportEvent& event) {
  // The qualified name selects the serializer that takes a jsonObject, not this function, which
  // takes an event.
  return vandrik::jsonLine(std::visit(lineJson{}, event));
}

// These strings are output that programs match on, so changing one breaks its readers.
std::string_view kindName(errorKind kind) {
  // No default case, so that a compiler warning for unhandled enumerators can point out a new
  // kind; until it has a case, it reads "other" through the last return.
  switch (kind) {
    case errorKind::none: return "other";
    case errorKind::flags: return "flags";
    case errorKind::busy: return "busy";
    case errorKind::open: return "open";
    case errorKind::timeout: return "timeout";
    case errorKind::crc: return "crc";
    case errorKind::exception: return "exception";
    case errorKind::mismatch: return "mismatch";
    case errorKind::network: return "network";
    case errorKind::write: return "write";
    case errorKind::io: return "io";
    case errorKind::interrupted: return "interrupted";
    case errorKind::notFound: return "not_found";
    case errorKind::output: return "output";
  }
  return "other";
}

// The one place that picks the form of the report lines: the stream's.
void emit(reportStream& report, const reportEvent& event) {
  // Only the chosen formatter runs, and the line is complete before the stream is touched.
  writeText(report, report.form == reportForm::json ? jsonLine(event) : textLine(event));
}

}  // namespace vandrik::report
