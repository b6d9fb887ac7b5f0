#include "faults.h"

#include <fmt/format.h>

#include "serve.h"

namespace vandrik::sim {

namespace {

bool inWindow(const faultRule& rule, uint64_t request) {
  return request >= rule.from && (rule.count == 0 || request - rule.from < rule.count);
}

uint8_t relayBit(unsigned relay) { return static_cast<uint8_t>(1u << (relay - 1)); }

// Undoes the request's write: the module refused it or never took it in.
// Later rules then see a request that changed nothing.
void refuseWrite(uint8_t before, outcome& out) {
  out.coils = before;
  out.write = false;
}

// Whether one rule of fault `kind` acts on this request, and how. `before`
// holds the coils from before the request; `cleared` tells if the
// parser-clear sequence came right before it. Rules that act on the same
// request each change the outcome the one before left.
bool applyFault(const settings& s, faultKind kind, std::span<const uint8_t> request,
                uint8_t before, bool cleared, outcome& out) {
  const faultSettings& f = s.fault;
  switch (kind) {
    case faultKind::silent:
      // A dead module: takes nothing in, answers nothing.
      out.answer = false;
      refuseWrite(before, out);
      return true;
    case faultKind::clearOnly:
      // Its parser is out of step until the clear sequence resets it.
      if (cleared) return false;
      out.answer = false;
      refuseWrite(before, out);
      return true;
    case faultKind::exception:
      // Refuses everything, so nothing is switched either.
      refuseWrite(before, out);
      if (out.answer) out.reply = exceptionReply(request[0], request[1], f.exceptionCode);
      return true;
    case faultKind::badEcho:
      if (!out.write) return false;
      refuseWrite(before, out);
      if (out.answer) {
        modbus::frame body(request.begin(), request.begin() + 6);
        body[4] = body[4] == 0xFF ? 0x00 : 0xFF;
        out.reply = modbus::appendCRC(body);
      }
      return true;
    case faultKind::stuck: {
      if (!out.write) return false;
      const uint8_t bit = relayBit(out.coil + 1u);
      if (!(f.stuckRelays & bit)) return false;
      out.coils = static_cast<uint8_t>((out.coils & ~bit) | (before & bit));
      return true;
    }
    case faultKind::drift: {
      if (!out.write || out.coil + 1u == f.driftRelay) return false;
      out.coils ^= relayBit(f.driftRelay);
      return true;
    }
    case faultKind::badCRC:
      if (!out.answer) return false;
      out.reply.back() ^= 0xFF;
      return true;
    case faultKind::wrongAddress:
      // The address one off and the CRC made anew, so that only the address
      // is wrong; a reply too short for a CRC just gets the address.
      if (!out.answer) return false;
      out.reply[0] = static_cast<uint8_t>(out.reply[0] + 1);
      if (out.reply.size() > 2) {
        out.reply.resize(out.reply.size() - 2);
        out.reply = modbus::appendCRC(out.reply);
      }
      return true;
    case faultKind::trailing:
      // The reply again from its start, so a reader that overruns the frame
      // sees plausible bytes rather than an obvious zero.
      if (!out.answer) return false;
      for (size_t i = 0, n = out.reply.size(); i < f.trailingBytes; ++i) {
        out.reply.push_back(out.reply[i % n]);
      }
      return true;
    case faultKind::respond:
      if (!out.answer) return false;
      out.reply = f.response;
      return true;
    case faultKind::collision:
      // The request's echo comes back garbled (echo.h); the module heard
      // it garbled too, so it takes nothing in and answers nothing, and
      // the host has a retry to make.
      out.answer = false;
      refuseWrite(before, out);
      return true;
    case faultKind::fragments:
    case faultKind::delay:
    case faultKind::hangup:
    case faultKind::reset:
    case faultKind::chaos:  // drawn by applyChaos, which needs the request's number
    case faultKind::flood:  // drawn by applyFaults, which knows the request's number
      // These change how the reply travels: planReply.
      return out.answer;
    case faultKind::wrongTID:
    case faultKind::wrongProtocol:
    case faultKind::wrongLength:
    case faultKind::wrongUnit:
      // These change the Modbus TCP header around the reply: mbapReply.
      return out.answer;
    case faultKind::refuse:
    case faultKind::drop:
    case faultKind::oneClient:
      return false;  // their windows count connections: admit
  }
  return false;
}

// splitmix64: a tiny generator whose whole state is one number, so that a
// request's draws follow from the seed and the request's number alone.
uint64_t nextRandom(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

// A number in 0..n-1.
uint64_t below(uint64_t& state, uint64_t n) { return nextRandom(state) % n; }

std::chrono::nanoseconds upTo(uint64_t& state, std::chrono::nanoseconds longest) {
  if (longest <= std::chrono::nanoseconds(0)) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(below(state, static_cast<uint64_t>(longest.count()) + 1));
}

modbus::frame randomBytes(uint64_t& state, size_t n) {
  modbus::frame out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(nextRandom(state));
  return out;
}

// The chaos fault: a peer that misbehaves in a new way on every request,
// drawn from the seed and the request's number. The reply is the correct
// one, none, random bytes of a random length, the reply with a byte
// flipped, cut short, cut short with a hang-up, a well-formed frame (valid
// CRC) with random fields, the reply with random bytes after it, or an
// exception; on top of that it may come late or in pieces. A share of
// -chaos-clean requests is left alone: a clean reply, which no timing can
// spoil. Returns what it drew.
chaosDraw applyChaos(const settings& s, uint64_t number, std::span<const uint8_t> request,
                     uint8_t before, outcome& out, chaosTravel& travel) {
  uint64_t state = s.fault.seed * 0x2545F4914F6CDD1D + number;
  nextRandom(state);
  // Drawn only when asked for, so that a seed without it misbehaves as ever.
  if (s.fault.chaosClean > 0 && below(state, 100) < s.fault.chaosClean) return chaosDraw::clean;
  chaosDraw drawn{};
  switch (below(state, 9)) {
    case 0:
      drawn = chaosDraw::correct;
      break;
    case 1:
      drawn = chaosDraw::silent;
      out.answer = false;
      refuseWrite(before, out);
      break;
    case 2:
      drawn = chaosDraw::random;
      out.reply = randomBytes(state, 1 + below(state, 300));
      break;
    case 3: {
      drawn = chaosDraw::flipped;
      const size_t at = below(state, out.reply.size());
      out.reply[at] = static_cast<uint8_t>(out.reply[at] ^ (1 + below(state, 255)));
      break;
    }
    case 4:
      drawn = chaosDraw::cutShort;
      out.reply.resize(below(state, out.reply.size()));
      break;
    case 5:
      drawn = chaosDraw::hangup;
      travel.hangUp = true;
      travel.cut = below(state, out.reply.size());
      break;
    case 6: {
      drawn = chaosDraw::frame;
      // Mostly our unit and the two functions the program reads, so that
      // the frame gets past the header and tests the length rules.
      constexpr uint8_t functions[] = {0x01, 0x05, 0x81, 0x85, 0x03, 0x00};
      const uint8_t unit =
          below(state, 4) == 0 ? static_cast<uint8_t>(nextRandom(state)) : request[0];
      const uint8_t function = functions[below(state, std::size(functions))];
      const auto count = static_cast<uint8_t>(below(state, 3) == 0 ? nextRandom(state) : 1);
      modbus::frame body = {unit, function, count};
      const modbus::frame tail = randomBytes(state, below(state, 8));
      body.insert(body.end(), tail.begin(), tail.end());
      out.reply = modbus::appendCRC(body);
      break;
    }
    case 7: {
      drawn = chaosDraw::trailing;
      const modbus::frame extra = randomBytes(state, 1 + below(state, 8));
      out.reply.insert(out.reply.end(), extra.begin(), extra.end());
      break;
    }
    default:
      drawn = chaosDraw::exception;
      refuseWrite(before, out);
      out.reply = exceptionReply(request[0], request[1], static_cast<uint8_t>(nextRandom(state)));
      break;
  }
  if (below(state, 3) == 0) {
    travel.delayed = true;
    travel.delay = upTo(state, s.fault.chaosDelay);
  }
  if (below(state, 4) == 0) {
    travel.pieceSize = 1 + below(state, 4);
    travel.pieceGap = upTo(state, s.fault.chaosDelay / 10);
  }
  return drawn;
}

// The flood fault's garbage in place of request `number`'s reply, from the
// seed and the number alone, as chaos draws.
modbus::frame floodBytes(uint64_t seed, uint64_t number) {
  uint64_t state = seed * 0x9E3779B97F4A7C15 + number;
  return randomBytes(state, floodSize);
}

}  // namespace

std::string_view chaosDrawName(chaosDraw draw) {
  switch (draw) {
    case chaosDraw::clean: return "clean";
    case chaosDraw::correct: return "correct";
    case chaosDraw::silent: return "silent";
    case chaosDraw::random: return "random";
    case chaosDraw::flipped: return "flipped";
    case chaosDraw::cutShort: return "short";
    case chaosDraw::hangup: return "hangup";
    case chaosDraw::frame: return "frame";
    case chaosDraw::trailing: return "trailing";
    case chaosDraw::exception: return "exception";
  }
  return "?";
}

std::string chaosText(chaosDraw draw, const chaosTravel& travel) {
  std::string text(chaosDrawName(draw));
  if (travel.delayed) text += fmt::format(",delay={}us", travel.delay.count() / 1000);
  if (travel.pieceSize > 0) text += fmt::format(",pieces={}", travel.pieceSize);
  return text;
}

faultEffect applyFaults(const settings& s, uint64_t number, std::span<const uint8_t> request,
                        uint8_t before, bool cleared, outcome& out, uint8_t unit) {
  faultEffect effect;
  const auto acted = [&](size_t i) {
    effect.acted.push_back(s.fault.rules[i].kind);
    effect.rules.push_back(i);
  };
  for (size_t i = 0; i < s.fault.rules.size(); ++i) {
    const faultRule& rule = s.fault.rules[i];
    if (countsConnections(rule.kind) || !inWindow(rule, number)) continue;
    if (rule.unit != 0 && rule.unit != unit) continue;
    if (rule.kind == faultKind::flood) {
      if (!out.answer) continue;
      out.reply = floodBytes(s.fault.seed, number);
      acted(i);
      continue;
    }
    if (rule.kind == faultKind::chaos) {
      if (!out.answer) continue;
      effect.drawn = applyChaos(s, number, request, before, out, effect.chaos);
      acted(i);
      continue;
    }
    if (applyFault(s, rule.kind, request, before, cleared, out)) acted(i);
  }
  return effect;
}

admission admit(const settings& s, uint64_t number, size_t othersOpen) {
  admission out;
  for (const faultRule& rule : s.fault.rules) {
    if (!countsConnections(rule.kind) || !inWindow(rule, number)) continue;
    if (rule.kind == faultKind::oneClient && othersOpen == 0) continue;
    out.acted.push_back(rule.kind);
    // A reset wins over an orderly close: the client sees the harsher one.
    if (rule.kind == faultKind::drop) {
      if (out.verdict == admissionVerdict::serve) out.verdict = admissionVerdict::close;
    } else {
      out.verdict = admissionVerdict::reset;
    }
  }
  return out;
}

}  // namespace vandrik::sim
