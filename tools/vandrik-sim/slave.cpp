#include "slave.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace vandrik::sim {

namespace {

constexpr uint8_t broadcastUnit = 0;
constexpr uint8_t exceptionIllegalFunction = 0x01;
constexpr uint8_t exceptionIllegalAddress = 0x02;
constexpr uint8_t exceptionIllegalValue = 0x03;

uint16_t field(std::span<const uint8_t> request, size_t offset) {
  return static_cast<uint16_t>(request[offset] << 8 | request[offset + 1]);
}

bool isDiustouQuery(std::span<const uint8_t> request) {
  const modbus::frame query = modbus::requestReadDiustouAddress();
  return std::equal(request.begin(), request.end(), query.begin(), query.end());
}

// Read coils: Modbus checks the quantity (code 3) before the range (code 2).
void readCoils(uint8_t coils, std::span<const uint8_t> request, outcome& out) {
  const uint16_t start = field(request, 2);
  const uint16_t quantity = field(request, 4);
  if (quantity == 0 || quantity > 2000) {
    out.reply = exceptionReply(request[0], request[1], exceptionIllegalValue);
    return;
  }
  if (start > 3 || quantity > 4 - start) {
    out.reply = exceptionReply(request[0], request[1], exceptionIllegalAddress);
    return;
  }
  const uint8_t data = static_cast<uint8_t>((coils >> start) & ((1u << quantity) - 1));
  const uint8_t body[] = {request[0], modbus::functionReadCoils, 1, data};
  out.reply = modbus::appendCRC(body);
}

// Write single coil: the value (code 3) before the address (code 2).
void writeCoil(uint8_t coils, std::span<const uint8_t> request, outcome& out) {
  const uint16_t coil = field(request, 2);
  const uint16_t value = field(request, 4);
  if (value != 0xFF00 && value != 0x0000) {
    out.reply = exceptionReply(request[0], request[1], exceptionIllegalValue);
    return;
  }
  if (coil > 3) {
    out.reply = exceptionReply(request[0], request[1], exceptionIllegalAddress);
    return;
  }
  const uint8_t bit = static_cast<uint8_t>(1u << coil);
  out.coils = value == 0xFF00 ? (coils | bit) : (coils & ~bit);
  out.write = true;
  out.coil = static_cast<uint8_t>(coil);
  out.reply.assign(request.begin(), request.end());
}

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
    case faultKind::fragments:
    case faultKind::delay:
    case faultKind::hangup:
    case faultKind::chaos:  // drawn in react, which knows the request's number
      // These change how the reply travels: planReply.
      return out.answer;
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
// spoil. Returns what it drew, for the transcript.
std::string applyChaos(const settings& s, uint64_t number, std::span<const uint8_t> request,
                       uint8_t before, outcome& out, chaosTravel& travel) {
  uint64_t state = s.fault.seed * 0x2545F4914F6CDD1D + number;
  nextRandom(state);
  // Drawn only when asked for, so that a seed without it misbehaves as ever.
  if (s.fault.chaosClean > 0 && below(state, 100) < s.fault.chaosClean) return "clean";
  std::string drawn;
  switch (below(state, 9)) {
    case 0:
      drawn = "correct";
      break;
    case 1:
      drawn = "silent";
      out.answer = false;
      refuseWrite(before, out);
      break;
    case 2:
      drawn = "random";
      out.reply = randomBytes(state, 1 + below(state, 300));
      break;
    case 3: {
      drawn = "flipped";
      const size_t at = below(state, out.reply.size());
      out.reply[at] = static_cast<uint8_t>(out.reply[at] ^ (1 + below(state, 255)));
      break;
    }
    case 4:
      drawn = "short";
      out.reply.resize(below(state, out.reply.size()));
      break;
    case 5:
      drawn = "hangup";
      travel.hangUp = true;
      travel.cut = below(state, out.reply.size());
      break;
    case 6: {
      drawn = "frame";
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
      drawn = "trailing";
      const modbus::frame extra = randomBytes(state, 1 + below(state, 8));
      out.reply.insert(out.reply.end(), extra.begin(), extra.end());
      break;
    }
    default:
      drawn = "exception";
      refuseWrite(before, out);
      out.reply = exceptionReply(request[0], request[1], static_cast<uint8_t>(nextRandom(state)));
      break;
  }
  if (below(state, 3) == 0) {
    travel.delay = upTo(state, s.fault.chaosDelay);
    drawn += fmt::format(",delay={}us", travel.delay.count() / 1000);
  }
  if (below(state, 4) == 0) {
    travel.pieceSize = 1 + below(state, 4);
    travel.pieceGap = upTo(state, s.fault.chaosDelay / 10);
    drawn += fmt::format(",pieces={}", travel.pieceSize);
  }
  return drawn;
}

std::string requestNote(uint64_t number, std::span<const uint8_t> bytes,
                        const std::vector<faultKind>& faults) {
  std::string note = fmt::format("rx {} {}", number, modbus::hex(bytes));
  for (size_t i = 0; i < faults.size(); ++i) {
    note += i == 0 ? " fault=" : ",";
    note += faultName(faults[i]);
  }
  return note;
}

bool acted(const reaction& r, faultKind kind) {
  return std::find(r.faults.begin(), r.faults.end(), kind) != r.faults.end();
}

std::string ignoredNote(std::span<const uint8_t> bytes, std::string_view reason) {
  return "rx-ignored " + modbus::hex(bytes) + " " + std::string(reason);
}

}  // namespace

modbus::frame misread(std::span<const uint8_t> bytes, uint32_t sentAt, uint32_t readAt) {
  // Time in units of 1 / (2 * sentAt * readAt) s keeps every instant an integer.
  const int64_t sentBit = 2 * int64_t{readAt};
  const int64_t readBit = 2 * int64_t{sentAt};
  const int64_t half = int64_t{sentAt};
  const int64_t end = int64_t(bytes.size()) * 10 * sentBit;
  auto level = [&](int64_t t) -> int {
    if (t < 0 || t >= end) return 1;  // idle
    const int64_t bit = t / sentBit;
    const int64_t pos = bit % 10;
    if (pos == 0) return 0;  // start bit
    if (pos == 9) return 1;  // stop bit
    return (bytes[static_cast<size_t>(bit / 10)] >> (pos - 1)) & 1;
  };

  modbus::frame out;
  // The line can fall only where a sent bit begins.
  for (int64_t k = 0; k * sentBit < end;) {
    const int64_t edge = k * sentBit;
    if (level(edge) != 0 || level(edge - 1) != 1 || level(edge + half) != 0) {
      ++k;  // no falling edge here, or a start bit too short to count
      continue;
    }
    uint8_t b = 0;
    for (int i = 0; i < 8; ++i) b |= static_cast<uint8_t>(level(edge + half + (i + 1) * readBit) << i);
    out.push_back(b);
    // The receiver hunts for the next start edge after its stop-bit sample.
    k = (edge + half + 9 * readBit) / sentBit + 1;
  }
  return out;
}

modbus::frame exceptionReply(uint8_t unit, uint8_t function, uint8_t code) {
  const uint8_t body[] = {unit, static_cast<uint8_t>(function | modbus::exceptionBit), code};
  return modbus::appendCRC(body);
}

outcome serveRequest(const settings& s, uint8_t coils, std::span<const uint8_t> request) {
  outcome out;
  out.coils = coils;
  if (request.size() != requestLengthOf(request) || !modbus::validCRC(request)) {
    out.ignored = "crc";
    return out;
  }
  const uint8_t unit = request[0];
  const uint8_t function = request[1];

  if (s.diustou && isDiustouQuery(request)) {
    const uint8_t body[] = {0x00, modbus::functionReadHoldingRegisters, 0x02, 0x00,
                            s.diustouAddress};
    out.answer = true;
    out.reply = modbus::appendCRC(body);
    return out;
  }
  if (unit != broadcastUnit && unit != s.unit) {
    out.ignored = "address";
    return out;
  }

  if (function == modbus::functionReadCoils) {
    readCoils(coils, request, out);
  } else if (function == modbus::functionWriteCoil) {
    writeCoil(coils, request, out);
  } else {
    out.reply = exceptionReply(unit, function, exceptionIllegalFunction);
  }
  // A broadcast is carried out but never answered, not even with an exception.
  out.answer = unit != broadcastUnit;
  if (!out.answer) out.reply.clear();
  return out;
}

reaction react(const settings& s, slaveState& state, const rxEvent& event, uint32_t lineSpeed) {
  reaction r;
  const bool rightSpeed = lineSpeed == s.baud;
  switch (event.kind) {
    case rxKind::partial:
      r.note = ignoredNote(event.bytes, rightSpeed ? "partial" : "baud");
      return r;
    case rxKind::clear:
      if (!rightSpeed) {
        r.note = ignoredNote(event.bytes, "baud");
        return r;
      }
      r.note = "rx-clear";
      r.reply = s.clearReply;
      state.clearSeen = true;
      return r;
    case rxKind::frame:
      break;
  }

  const bool cleared = std::exchange(state.clearSeen, false);
  if (!rightSpeed) {
    r.note = ignoredNote(event.bytes, "baud");
    // A lax module answers what it thinks it heard, switching nothing, and
    // the host reads the reply at its own speed; modelled as if the module
    // had understood the request.
    if (s.wrongRateReply && lineSpeed != 0) {
      const outcome heard = serveRequest(s, state.coils, event.bytes);
      if (heard.answer) r.reply = misread(heard.reply, s.baud, lineSpeed);
    }
    return r;
  }
  outcome out = serveRequest(s, state.coils, event.bytes);
  if (!out.ignored.empty()) {
    r.note = ignoredNote(event.bytes, out.ignored);
    return r;
  }
  const uint64_t number = ++state.requests;
  std::string drawn;
  for (const faultRule& rule : s.fault.rules) {
    if (!inWindow(rule, number)) continue;
    if (rule.kind == faultKind::chaos) {
      if (!out.answer) continue;
      drawn = applyChaos(s, number, event.bytes, state.coils, out, r.chaos);
      r.faults.push_back(rule.kind);
      continue;
    }
    if (applyFault(s, rule.kind, event.bytes, state.coils, cleared, out)) r.faults.push_back(rule.kind);
  }
  r.note = requestNote(number, event.bytes, r.faults);
  if (!drawn.empty()) r.note += " chaos=" + drawn;
  state.coils = out.coils;
  if (out.answer) r.reply = std::move(out.reply);
  return r;
}

sendPlan planReply(const settings& s, const reaction& r) {
  sendPlan plan;
  if (r.reply.empty()) return plan;

  modbus::frame bytes = r.reply;
  const bool chaos = acted(r, faultKind::chaos);
  if (acted(r, faultKind::hangup)) {
    bytes.resize(bytes.size() / 2);
    plan.hangUp = true;
    plan.hangUpDelay = s.fault.hangupDelay;
  }
  if (chaos && r.chaos.hangUp) {
    bytes.resize(std::min(bytes.size(), r.chaos.cut));
    plan.hangUp = true;
    plan.hangUpDelay = s.fault.hangupDelay;
  }
  // Pieces, with the pause between them.
  size_t pieceSize = acted(r, faultKind::fragments) ? s.fault.fragmentSize : bytes.size();
  std::chrono::nanoseconds gap = s.fault.fragmentDelay;
  if (chaos && r.chaos.pieceSize > 0) pieceSize = r.chaos.pieceSize, gap = r.chaos.pieceGap;
  for (size_t at = 0; at < bytes.size(); at += pieceSize) {
    const size_t end = std::min(bytes.size(), at + pieceSize);
    sendStep step;
    step.wait = at == 0 ? std::chrono::nanoseconds(0) : gap;
    step.bytes.assign(bytes.begin() + static_cast<ptrdiff_t>(at),
                      bytes.begin() + static_cast<ptrdiff_t>(end));
    plan.steps.push_back(std::move(step));
  }
  if (acted(r, faultKind::delay)) {
    if (plan.steps.empty()) plan.steps.push_back({});
    plan.steps.front().wait += s.fault.delay;
  }
  if (chaos && r.chaos.delay > std::chrono::nanoseconds(0)) {
    if (plan.steps.empty()) plan.steps.push_back({});
    plan.steps.front().wait += r.chaos.delay;
  }
  // Wire time: every byte arrives one character time after the one before.
  if (s.wireTime) {
    std::vector<sendStep> perByte;
    for (const sendStep& step : plan.steps) {
      for (size_t i = 0; i < step.bytes.size(); ++i) {
        perByte.push_back({(i == 0 ? step.wait : std::chrono::nanoseconds(0)) +
                               characterTime(s.baud),
                           {step.bytes[i]}});
      }
    }
    plan.steps = std::move(perByte);
  }
  return plan;
}

modbus::frame plannedBytes(const sendPlan& plan) {
  modbus::frame out;
  for (const sendStep& step : plan.steps) out.insert(out.end(), step.bytes.begin(), step.bytes.end());
  return out;
}

}  // namespace vandrik::sim
