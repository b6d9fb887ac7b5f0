// The module's request handling, as pure functions: what it records,
// answers and switches for each piece of input. The event loop (module.h)
// only moves bytes and time; everything a test wants to pin down about the
// answers is in three layers, each built on the one below:
//
//   serveRequest  a correct RTU slave with coils 0..3 (and the Diustou
//                 address query when enabled): serve.h;
//   applyFaults   the fault rules whose window holds the request's number,
//                 changing what the correct slave would do: faults.h;
//   react         the line speed check, the answer to the parser-clear
//                 sequence, the request's number and transcript line, and
//                 the module's state across requests: here, react.h.
// How the reply then goes out is planReply's (send.h), above this file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"
#include "framer.h"
#include "settings.h"
#include "vandrik/modbus/frame.h"

namespace vandrik::sim {

// What the module keeps from one request to the next. On a bus
// (settings::units) the line, its clear sequence and the request numbers
// are shared; the coils are each module's own.
struct moduleState {
  uint8_t coils = 0;       // the one module's; unused on a bus
  bool clearSeen = false;  // parser-clear sequence since the last request
  uint64_t requests = 0;   // requests taken so far: the number of the last one
  // On a bus, each module's coils, in the order of settings::units. react
  // starts them from -coils when they do not match the bus.
  std::vector<uint8_t> busCoils{};
};

// The state a run starts in: every module's coils from -coils.
moduleState startState(const settings& s);

// The final coil states as the transcript's last line gives them, after
// "coils ": two hex digits ("05"), or on a bus each module's address in
// decimal and its coils, ascending and space-separated ("3=05 17=00").
std::string coilsText(const settings& s, const moduleState& state);

struct reaction {
  std::string note;     // transcript line for what was received
  modbus::frame reply;  // empty: nothing is sent
  // Kinds of the rules that acted on this request, in rule order; planReply
  // reads how the reply travels from them.
  std::vector<faultKind> faults;
  chaosTravel chaos{};  // when the chaos fault acted
  // The address of the module that took the request: none for a
  // broadcast, the clear sequence and what is ignored.
  std::optional<uint8_t> unit{};
};

// `speed` is the speed the line runs at now, 0 if the input and output
// speeds differ. Input at a speed other than the module's is garbage to it.
reaction react(const settings& s, moduleState& state, const rxEvent& event, uint32_t speed);

}  // namespace vandrik::sim
