#include "react.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "serve.h"
#include "wire.h"

namespace vandrik::sim {

namespace {

// The transcript line of a request taken: its number, its bytes, the rules
// that acted and what the chaos fault drew.
std::string requestNote(uint64_t number, std::span<const uint8_t> bytes, const faultEffect& effect) {
  std::string note = fmt::format("rx {} {}", number, modbus::hex(bytes));
  for (size_t i = 0; i < effect.acted.size(); ++i) {
    note += i == 0 ? " fault=" : ",";
    note += faultName(effect.acted[i]);
  }
  if (effect.drawn) note += " chaos=" + chaosText(*effect.drawn, effect.chaos);
  return note;
}

reaction ignored(std::span<const uint8_t> bytes, ignoreReason reason) {
  reaction r;
  r.note = "rx-ignored " + modbus::hex(bytes) + " " + std::string(ignoreReasonName(reason));
  return r;
}

// Gives a state not made by startState a module for each address of the bus.
void fitBus(const settings& s, moduleState& state) {
  if (state.busCoils.size() != s.units.size()) state.busCoils.assign(s.units.size(), s.coils & 0x0F);
}

// Where the module at `unit` is in settings::units; npos when none is.
size_t busIndex(const settings& s, uint8_t unit) {
  const auto at = std::find(s.units.begin(), s.units.end(), unit);
  return at == s.units.end() ? std::string_view::npos : static_cast<size_t>(at - s.units.begin());
}

// Input at a speed other than the module's is garbage to it. A request
// still ends what the parser-clear sequence began, which counts only right
// before the next request.
reaction offSpeed(const settings& s, moduleState& state, const rxEvent& event, uint32_t speed) {
  reaction r = ignored(event.bytes, ignoreReason::baud);
  if (event.kind != rxKind::frame) return r;
  state.clearSeen = false;
  // A lax module answers what it thinks it heard, switching nothing, and
  // the host reads the reply at its own speed; modelled as if the module
  // had understood the request. On a bus, the module it was sent to.
  if (s.wrongRateReply && speed != 0) {
    outcome heard;
    if (s.units.empty()) {
      heard = serveRequest(s, state.coils, event.bytes);
    } else if (const size_t i = busIndex(s, event.bytes[0]); i != std::string_view::npos) {
      fitBus(s, state);
      heard = serveAt(s, s.units[i], state.busCoils[i], event.bytes);
    }
    if (heard.answer) {
      r.reply = misread(heard.reply, s.baud, speed);
      r.unit = event.bytes[0];
    }
  }
  return r;
}

// The parser-clear sequence: answered with -clear-reply at once, and
// remembered for the clear-only fault of the next request.
reaction answerClear(const settings& s, moduleState& state, std::span<const uint8_t> bytes) {
  state.clearSeen = true;
  reaction r;
  r.note = "rx-clear " + modbus::hex(bytes);
  r.reply = s.clearReply;
  return r;
}

// A complete request at the module's speed: served as a correct module
// would, numbered if taken, then changed by the fault rules whose window
// holds its number.
reaction takeRequest(const settings& s, moduleState& state, std::span<const uint8_t> bytes) {
  const bool cleared = std::exchange(state.clearSeen, false);
  outcome out = serveRequest(s, state.coils, bytes);
  if (out.ignored) return ignored(bytes, *out.ignored);
  const uint64_t number = ++state.requests;
  faultEffect effect = applyFaults(s, number, bytes, state.coils, cleared, out, s.unit);
  state.coils = out.coils;
  reaction r;
  r.note = requestNote(number, bytes, effect);
  if (out.answer) r.reply = std::move(out.reply);
  if (bytes[0] != 0) r.unit = bytes[0];
  r.faults = std::move(effect.acted);
  r.chaos = effect.chaos;
  return r;
}

// The rules that acted on any module a broadcast reached, once each, in
// rule order, as the one rx line of the request tags them.
faultEffect mergeEffects(const settings& s, const std::vector<faultEffect>& effects) {
  std::vector<bool> acted(s.fault.rules.size(), false);
  for (const faultEffect& e : effects) {
    for (size_t i : e.rules) acted[i] = true;
  }
  faultEffect merged;
  for (size_t i = 0; i < acted.size(); ++i) {
    if (!acted[i]) continue;
    merged.acted.push_back(s.fault.rules[i].kind);
    merged.rules.push_back(i);
  }
  return merged;
}

// A request on a bus: the module at its address takes it, under the rules
// for every module and those naming it; a broadcast is taken by every
// module, each under its own rules, and answered by none. The request gets
// one number whichever module takes it.
reaction takeBusRequest(const settings& s, moduleState& state, std::span<const uint8_t> bytes) {
  fitBus(s, state);
  const bool cleared = std::exchange(state.clearSeen, false);
  const uint8_t unit = bytes[0];
  if (unit != 0) {
    const size_t i = busIndex(s, unit);
    if (i == std::string_view::npos) {
      // No module there: refused as any module refuses another's request,
      // a bad CRC first.
      const outcome out = serveAt(s, s.unit, 0, bytes);
      return ignored(bytes, out.ignored.value_or(ignoreReason::address));
    }
    outcome out = serveAt(s, unit, state.busCoils[i], bytes);
    if (out.ignored) return ignored(bytes, *out.ignored);
    const uint64_t number = ++state.requests;
    faultEffect effect = applyFaults(s, number, bytes, state.busCoils[i], cleared, out, unit);
    state.busCoils[i] = out.coils;
    reaction r;
    r.note = requestNote(number, bytes, effect);
    if (out.answer) r.reply = std::move(out.reply);
    r.unit = unit;
    r.faults = std::move(effect.acted);
    r.chaos = effect.chaos;
    return r;
  }

  if (const outcome first = serveAt(s, s.units[0], state.busCoils[0], bytes); first.ignored) {
    return ignored(bytes, *first.ignored);
  }
  const uint64_t number = ++state.requests;
  std::vector<faultEffect> effects;
  for (size_t i = 0; i < s.units.size(); ++i) {
    outcome out = serveAt(s, s.units[i], state.busCoils[i], bytes);
    effects.push_back(applyFaults(s, number, bytes, state.busCoils[i], cleared, out, s.units[i]));
    state.busCoils[i] = out.coils;
  }
  const faultEffect merged = mergeEffects(s, effects);
  reaction r;
  r.note = requestNote(number, bytes, merged);
  r.faults = merged.acted;
  return r;
}

}  // namespace

reaction react(const settings& s, moduleState& state, const rxEvent& event, uint32_t speed) {
  if (speed != s.baud) return offSpeed(s, state, event, speed);
  switch (event.kind) {
    case rxKind::partial:
      return ignored(event.bytes, ignoreReason::partial);
    case rxKind::clear:
      return answerClear(s, state, event.bytes);
    case rxKind::frame:
      break;
  }
  if (!s.units.empty()) return takeBusRequest(s, state, event.bytes);
  return takeRequest(s, state, event.bytes);
}

moduleState startState(const settings& s) {
  moduleState state;
  state.coils = s.coils & 0x0F;
  state.busCoils.assign(s.units.size(), state.coils);
  return state;
}

std::string coilsText(const settings& s, const moduleState& state) {
  if (s.units.empty()) return fmt::format("{:02x}", state.coils);
  std::string text;
  for (size_t i = 0; i < s.units.size(); ++i) {
    const uint8_t coils = i < state.busCoils.size() ? state.busCoils[i] : s.coils & 0x0F;
    text += fmt::format("{}{}={:02x}", i == 0 ? "" : " ", s.units[i], coils);
  }
  return text;
}

}  // namespace vandrik::sim
