#include "send.h"

#include <algorithm>
#include <utility>

#include "wire.h"

namespace vandrik::sim {

namespace {

using std::chrono::nanoseconds;

bool acted(const reaction& r, faultKind kind) {
  return std::find(r.faults.begin(), r.faults.end(), kind) != r.faults.end();
}

// Keeps at most `kept` bytes of the reply, then the line is closed.
void hangUpAfter(const faultSettings& f, size_t kept, modbus::frame& bytes, sendPlan& plan) {
  bytes.resize(std::min(bytes.size(), kept));
  plan.hangUp = true;
  plan.hangUpDelay = f.hangupDelay;
}

// The bytes in pieces of `size`, `gap` between one piece and the next.
std::vector<sendStep> inPieces(const modbus::frame& bytes, size_t size, nanoseconds gap) {
  std::vector<sendStep> steps;
  for (size_t at = 0; at < bytes.size(); at += size) {
    const size_t end = std::min(bytes.size(), at + size);
    sendStep step;
    step.wait = at == 0 ? nanoseconds(0) : gap;
    step.bytes.assign(bytes.begin() + static_cast<ptrdiff_t>(at),
                      bytes.begin() + static_cast<ptrdiff_t>(end));
    steps.push_back(std::move(step));
  }
  return steps;
}

// A pause before the first byte; a step of its own when no byte is left to
// send, so that the pause still comes before the hang-up.
void delayFirst(nanoseconds wait, sendPlan& plan) {
  if (plan.steps.empty()) plan.steps.push_back({});
  plan.steps.front().wait += wait;
}

// Wire time: every byte arrives one character time after the one before.
std::vector<sendStep> byteByByte(const std::vector<sendStep>& steps, uint32_t baud) {
  std::vector<sendStep> perByte;
  for (const sendStep& step : steps) {
    for (size_t i = 0; i < step.bytes.size(); ++i) {
      perByte.push_back({(i == 0 ? step.wait : nanoseconds(0)) + characterTime(baud), {step.bytes[i]}});
    }
  }
  return perByte;
}

}  // namespace

sendPlan planReply(const settings& s, const reaction& r) {
  sendPlan plan;
  if (r.reply.empty()) return plan;

  const faultSettings& f = s.fault;
  const bool chaos = acted(r, faultKind::chaos);
  modbus::frame bytes = r.reply;
  if (acted(r, faultKind::hangup)) hangUpAfter(f, bytes.size() / 2, bytes, plan);
  if (chaos && r.chaos.hangUp) hangUpAfter(f, r.chaos.cut, bytes, plan);
  if (acted(r, faultKind::reset)) {
    bytes.resize(std::max<size_t>(1, bytes.size() / 2));
    plan.reset = true;
  }
  plan.flood = acted(r, faultKind::flood);

  size_t pieceSize = acted(r, faultKind::fragments) ? f.fragmentSize : bytes.size();
  nanoseconds gap = f.fragmentDelay;
  if (chaos && r.chaos.pieceSize > 0) pieceSize = r.chaos.pieceSize, gap = r.chaos.pieceGap;
  plan.steps = inPieces(bytes, pieceSize, gap);

  if (acted(r, faultKind::delay)) delayFirst(f.delay, plan);
  if (chaos && r.chaos.delay > nanoseconds(0)) delayFirst(r.chaos.delay, plan);
  if (s.wireTime) plan.steps = byteByByte(plan.steps, s.baud);
  return plan;
}

modbus::frame plannedBytes(const sendPlan& plan) {
  modbus::frame out;
  for (const sendStep& step : plan.steps) out.insert(out.end(), step.bytes.begin(), step.bytes.end());
  return out;
}

}  // namespace vandrik::sim
