#include "react.h"

#include <fmt/format.h>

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

// Input at a speed other than the module's is garbage to it. A request
// still ends what the parser-clear sequence began, which counts only right
// before the next request.
reaction offSpeed(const settings& s, moduleState& state, const rxEvent& event, uint32_t speed) {
  reaction r = ignored(event.bytes, ignoreReason::baud);
  if (event.kind != rxKind::frame) return r;
  state.clearSeen = false;
  // A lax module answers what it thinks it heard, switching nothing, and
  // the host reads the reply at its own speed; modelled as if the module
  // had understood the request.
  if (s.wrongRateReply && speed != 0) {
    const outcome heard = serveRequest(s, state.coils, event.bytes);
    if (heard.answer) r.reply = misread(heard.reply, s.baud, speed);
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
  faultEffect effect = applyFaults(s, number, bytes, state.coils, cleared, out);
  state.coils = out.coils;
  reaction r;
  r.note = requestNote(number, bytes, effect);
  if (out.answer) r.reply = std::move(out.reply);
  r.faults = std::move(effect.acted);
  r.chaos = effect.chaos;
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
  return takeRequest(s, state, event.bytes);
}

}  // namespace vandrik::sim
