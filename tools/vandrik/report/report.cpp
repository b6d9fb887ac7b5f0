#include "report.h"

#include <fmt/format.h>

#include "vandrik/quote.h"

namespace vandrik::report {

namespace {

const char* word(bool on) { return on ? "ON" : "OFF"; }

// "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF", without a line feed.
std::string stateWords(const relay::relayStates& relays) {
  std::string text;
  for (size_t k = 0; k < relays.size(); ++k) {
    text += fmt::format("{}relay_{}={}", k == 0 ? "" : " ", k + 1, word(relays[k]));
  }
  return text;
}

// "baud=N " for a rate; nothing for a network port, whose lines have no
// rate.
std::string baudWord(const std::optional<int64_t>& baud) {
  return baud ? fmt::format("baud={} ", *baud) : std::string{};
}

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
    return fmt::format("cycle {}/{}: {} 1 -> 2 -> 3 -> 4\n", e.cycle, e.cycles, word(e.on));
  }
  std::string operator()(const stepSwitched& e) const {
    return fmt::format("relay_{}={}\n", e.relay, word(e.on));
  }
  std::string operator()(const sequenceRestored&) const {
    return "original relay states restored and verified\n";
  }
  std::string operator()(const detected& e) const {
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
    if (e.relays) return fmt::format("found: address={} {}\n", e.address, stateWords(*e.relays));
    return fmt::format("found: address={} exception=0x{:02x}\n", e.address, e.exception);
  }
  // Seconds to a tenth: a scan takes seconds, and no reader needs more.
  std::string operator()(const scanned& e) const {
    const double seconds = std::chrono::duration<double>(e.took).count();
    return fmt::format("scanned {} {} in {:.1f}s: {} found\n", e.asked,
                       e.asked == 1 ? "address" : "addresses", seconds, e.found);
  }
  std::string operator()(const version& e) const { return fmt::format("{}\n", e.text); }
};

}  // namespace

std::string textLine(const reportEvent& event) { return std::visit(lineText{}, event); }

// The one place that picks the form of the report lines. There is one
// form, text; another is one more formatter beside textLine, chosen here.
void emit(reportStream& report, const reportEvent& event) { writeText(report, textLine(event)); }

}  // namespace vandrik::report
