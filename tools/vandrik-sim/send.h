// How a reaction goes out on the line: the reply's bytes as steps of a
// plan, each after a wait, as the fault rules that acted on the request
// (and the chaos fault's draw) say: delays, pieces, wire time, hang-up.
// Pure: the event loop (module.h) carries the plan out.
#pragma once

#include <chrono>
#include <vector>

#include "react.h"
#include "settings.h"
#include "vandrik/modbus/frame.h"

namespace vandrik::sim {

struct sendStep {
  std::chrono::nanoseconds wait{0};  // before these bytes
  modbus::frame bytes;
};

struct sendPlan {
  std::vector<sendStep> steps;
  bool hangUp = false;  // after the steps, wait hangUpDelay and close the line
  std::chrono::nanoseconds hangUpDelay{0};
  bool reset = false;   // after the steps, reset the connection (the reset fault)
  bool flood = false;   // the steps are the flood fault's garbage
};

// How the reply goes out, as the fault rules that acted on the request (and
// the chaos fault's draw) say. The reset fault keeps the first half of the
// reply, at least one byte, as the hangup fault keeps half.
sendPlan planReply(const settings& s, const reaction& r);

// All bytes of the plan, in order: what the transcript reports as sent.
modbus::frame plannedBytes(const sendPlan& plan);

}  // namespace vandrik::sim
